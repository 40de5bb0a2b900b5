"""Validates tool inputs against the tool catalog's input schemas with the jsonschema package.

Usage: jsonschema_verdicts.py DUMP CASES
  DUMP   the catalog dump: one JSON object per line with "name" and "input_schema"
  CASES  a JSON array of {"tool": name, "input": value}
Prints one JSON array of booleans (valid or not), one per case. Exits 2 when a schema is not itself a
valid JSON Schema (draft 2020-12) or a case names a tool the dump lacks.
"""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def main():
    schemas = {}
    with open(sys.argv[1], encoding="utf-8") as dump:
        for line in dump:
            if line.strip():
                entry = json.loads(line)
                schemas[entry["name"]] = entry["input_schema"]
    for name, schema in schemas.items():
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as error:
            print(f"schema of {name} is invalid: {error.message}", file=sys.stderr)
            return 2
    with open(sys.argv[2], encoding="utf-8") as cases_file:
        cases = json.load(cases_file)
    verdicts = []
    for case in cases:
        if case["tool"] not in schemas:
            print(f"no schema for {case['tool']}", file=sys.stderr)
            return 2
        verdicts.append(Draft202012Validator(schemas[case["tool"]]).is_valid(case["input"]))
    print(json.dumps(verdicts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
