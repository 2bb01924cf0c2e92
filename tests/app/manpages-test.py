#!/usr/bin/python3
"""The manual pages against the programs' own --help: every option, command
and exit status that one names the other names too (an exit status with the
same words), and groff renders each page without a warning.

Usage: manpages-test.py BIN-DIR MAN-DIR
"""
import re
import subprocess
import sys

bin_dir, man_dir = sys.argv[1:3]
failures = []


def fail(message):
    failures.append(message)


def words(text):
    return " ".join(text.replace("\u2019", "'").split())


def render(page):
    # ASCII without overstriking: what a terminal shows, as plain text.
    # One line a paragraph, unhyphenated, so that a text reads as --help's.
    run = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-ww", "-rLL=400n", "-rHY=0",
                          f"{man_dir}/{page}.1"], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr.strip():
        fail(f"{page}.1: groff: {run.stderr.strip() or run.returncode}")
    return run.stdout


def sections(text):
    """Section heading (upper case, at the left margin) -> its text."""
    found, name = {}, None
    for line in text.splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line.strip()) and not line.startswith(" "):
            name = line.strip()
            found[name] = []
        elif name:
            found[name].append(line)
    return {k: "\n".join(v) for k, v in found.items()}


def options(text, single_dash):
    pattern = r"(?<![\w-])(--[a-z][a-z0-9-]*)" if not single_dash else r"(?<![\w-])(--?[a-z][a-z0-9-]*)"
    return set(re.findall(pattern, text))


def exit_codes(text):
    """'  N  words' lines, each with the lines that continue it."""
    codes, last = {}, None
    for line in text.splitlines():
        m = re.match(r"\s+(\d+)\s+(\S.*)", line)
        if m:
            last = m.group(1)
            codes[last] = m.group(2)
        elif last and line.strip() and line.startswith("       "):
            codes[last] += " " + line.strip()
        else:
            last = None
    return {k: words(v) for k, v in codes.items()}


def help_of(program, *args):
    run = subprocess.run([f"{bin_dir}/{program}", *args], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    if run.returncode != 0:
        fail(f"{program} {' '.join(args)} exits {run.returncode}")
    return run.stdout + run.stderr


def compare(page, help_text, *, single_dash=False, commands=None, codes=True):
    man = render(page)
    parts = sections(man)
    for needed in ("NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"):
        if needed not in parts:
            fail(f"{page}.1 has no {needed} section")
    in_help = options(help_text, single_dash)
    in_man = options(parts.get("SYNOPSIS", "") + parts.get("OPTIONS", "") + parts.get("COMMANDS", ""),
                     single_dash)
    for option in sorted(in_help - in_man):
        fail(f"{page}.1 doesn't describe {option}, which --help lists")
    for option in sorted(in_man - in_help):
        fail(f"{page}.1 describes {option}, which --help doesn't list")
    if commands is not None:
        man_commands = set(re.findall(r"^       ([a-z][a-z-]*)", parts.get("COMMANDS", ""), re.M))
        for command in sorted(commands ^ man_commands):
            where = "--help" if command in commands else f"{page}.1"
            fail(f"the command {command} is only in {where}")
    if codes:
        wanted = exit_codes(help_text.split("Exit status:", 1)[-1])
        got = exit_codes(parts.get("EXIT STATUS", ""))
        if not wanted:
            fail(f"{page}: --help lists no exit status")
        for code in sorted(set(wanted) | set(got), key=int):
            if code not in got:
                fail(f"{page}.1 lacks exit status {code}")
            elif code not in wanted:
                fail(f"{page}.1 has exit status {code}, which --help doesn't list")
            elif got[code] != wanted[code] and not wanted[code].startswith(got[code]):
                fail(f"{page}.1 says of exit status {code} \"{got[code]}\", --help \"{wanted[code]}\"")


cli_help = help_of("latchkeep-cli", "--help")
cli_commands = set(re.findall(r"^  ([a-z][a-z-]*) ", cli_help.split("Commands:", 1)[1].split("Options:", 1)[0], re.M))
for command in sorted(cli_commands - {"help"}):
    cli_help += help_of("latchkeep-cli", "help", command)
compare("latchkeep-cli", cli_help, commands=cli_commands)

image_help = help_of("latchkeep-image", "--help")
image_commands = set(re.findall(r"^  latchkeep-image ([a-z]+)", image_help, re.M))
compare("latchkeep-image", image_help + "\n-h --help", single_dash=True, commands=image_commands)

compare("latchkeep", help_of("latchkeep", "--help"), codes=False)

for message in failures:
    print("FAIL:", message)
if failures:
    sys.exit(1)
print("manual pages: ok")
