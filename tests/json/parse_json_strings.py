"""Reads JSON strings with real parsers, Python's json and jq.

Each line of FILE is the hexadecimal of some bytes, a tab, and the JSON
string that append_json_string wrote for them. Every string must be valid
UTF-8, parse as a JSON string, decode to what Python's own decoder makes of
the bytes (each maximal ill-formed part one U+FFFD), decode in jq to the
same code points, and hold raw no character that could act on a terminal.
Prints one line for each fault; exits 0 when there is none, 3 when jq is
missing, 1 otherwise.
"""
import json
import re
import shutil
import subprocess
import sys
import unicodedata


def unsafe_characters():
    """A pattern of every character that must not be raw in the output."""
    codes = [c for c in range(0x110000) if c < 0x20 or 0x7F <= c <= 0x9F or c in (0x2028, 0x2029)
             or (not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) == "Cf")]
    return re.compile("[" + "".join(re.escape(chr(c)) for c in codes) + "]")


def read_in_python(cases):
    faults = []
    texts = []
    for number, written, _ in cases:
        try:
            texts.append(written.decode("utf-8"))
        except UnicodeDecodeError as error:
            faults.append(f"line {number}: not UTF-8 ({error})")
            texts.append('""')
    try:
        values = json.loads("[" + ",".join(texts) + "]")
    except ValueError:
        values = None
    for (number, _, expected), text, value in zip(cases, texts, values or texts):
        if values is None:
            try:
                value = json.loads(text)
            except ValueError as error:
                faults.append(f"line {number}: not JSON ({error}): {text!r}")
                continue
        if not isinstance(value, str) or value != expected:
            faults.append(f"line {number}: json reads {value!r}, the bytes are {expected!r}")
    unsafe = unsafe_characters()
    for (number, _, _), text in zip(cases, texts):
        for character in unsafe.findall(text):
            faults.append(f"line {number}: U+{ord(character):04X} is raw in {text!r}")
    return faults


def read_in_jq(jq, cases):
    read = subprocess.run([jq, "-c", "explode"], input=b"".join(w + b"\n" for _, w, _ in cases),
                          stdout=subprocess.PIPE, check=False)
    if read.returncode != 0:
        return [f"jq cannot read the strings (status {read.returncode})"]
    faults = []
    exploded = json.loads("[" + ",".join(read.stdout.decode("ascii").split("\n")[:-1]) + "]")
    if len(exploded) != len(cases):
        faults.append(f"jq read {len(exploded)} strings of {len(cases)}")
    for (number, _, expected), codes in zip(cases, exploded):
        if codes != [ord(c) for c in expected]:
            faults.append(f"line {number}: jq reads {codes}, the bytes are {expected!r}")
    return faults


def main(path):
    cases = []
    with open(path, "rb") as file:
        for number, line in enumerate(file.read().split(b"\n")[:-1], 1):
            hex_bytes, written = line.split(b"\t", 1)
            expected = bytes.fromhex(hex_bytes.decode("ascii")).decode("utf-8", "replace")
            cases.append((number, written, expected))
    jq = shutil.which("jq")
    if jq is None:
        print("jq is not installed")
        return 3
    faults = read_in_python(cases) + read_in_jq(jq, cases)
    for fault in faults[:50]:
        print(fault)
    print(f"{len(cases)} strings read, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
