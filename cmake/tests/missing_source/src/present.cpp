// Only here to be found.
