#!/bin/sh
# Runs the module's helper on the text given on standard input.
exec "$(dirname "$0")/../../../bin/zorvane-helper"
