# Computes the golden event-hash vectors of event_log_test.cpp independently of the C++ code:
# the hash input is the compact JSON of {seq, ts, event_type, prev_hash, payload} with the keys
# sorted at every depth, non-ASCII written as UTF-8; the hash is its SHA-256.
import hashlib
import json

ZERO = "0" * 64
VECTORS = [
    (1, "2026-01-31T08:15:02.123Z", "session.started", ZERO,
     {"audit_session_id": "01890a5d-ac96-774b-bcce-b302099a8057", "agent_tool": "codex"}),
    (2, "2026-01-31T08:15:02.456Z", "company.metadata.snapshot",
     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
     {"z": [3, {"b": None, "a": True}], "a": {"y": -7, "x": "\"\\/\b\f\n\r\t\x01\x1f\x7f"},
      "\u00e9": "caf\u00e9 \u2028 \U0001f600", "A": False}),
    (18446744073709551615, "2026-12-31T23:59:59.999Z", "heartbeat", "f" * 64,
     {"pid": 4242, "elapsed_ms": 0, "big": 18446744073709551615, "neg": -9223372036854775808}),
    (7, "2026-01-31T08:15:09.000Z", "session.aborted", "a" * 64, None),
]

for seq, ts, event_type, prev_hash, payload in VECTORS:
    text = json.dumps({"seq": seq, "ts": ts, "event_type": event_type, "prev_hash": prev_hash,
                       "payload": payload},
                      sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    data = text.encode("utf-8")
    print(repr(data))
    print(hashlib.sha256(data).hexdigest())
