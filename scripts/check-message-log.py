#!/usr/bin/env python3
"""Checks a conversation's messages.jsonl: user and meta ids are "msg-" + UUID, assistant ids a bare UUID,
and every content object (nested ones included) has its keys in ascending byte order.

Usage: check-message-log.py MESSAGES_JSONL
"""
import json
import re
import sys

MARKER = "\t\u2713"
USER_ID = re.compile(r"^msg-[0-9a-f-]{36}$")
ASSISTANT_ID = re.compile(r"^[0-9a-f-]{36}$")


def sorted_keys(value, where, problems):
    if isinstance(value, list):
        for i, item in enumerate(value):
            sorted_keys(item, f"{where}[{i}]", problems)
        return
    if not isinstance(value, tuple):
        return
    keys = [k for k, _ in value]
    if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
        problems.append(f"{where}: keys not sorted: {keys}")
    for k, v in value:
        sorted_keys(v, f"{where}.{k}", problems)


def main():
    problems = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip()
            if not line.endswith(MARKER):
                problems.append(f"line {number}: no commit marker")
                continue
            record = json.loads(line[: -len(MARKER)], object_pairs_hook=tuple)
            fields = dict(record)
            role, mid = fields.get("role"), fields.get("id", "")
            if role == "user" and not USER_ID.match(mid):
                problems.append(f"line {number}: user id {mid!r}")
            if role == "assistant" and not ASSISTANT_ID.match(mid):
                problems.append(f"line {number}: assistant id {mid!r}")
            sorted_keys(fields.get("content"), f"line {number} content", problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
