#!/usr/bin/env python3
"""Checks the desktop entries: the application entry opens tts:// links by
handing them to `murla` as an argument, and the autostart template starts the
program by its absolute path alone (no shell, no arguments). With the
renderer (murla-autostart-entry) given, the rendered entry is checked too.
Uses desktop-file-validate when installed.

Usage: check-desktop-entries.py PACKAGING_FOLDER [RENDERER]"""
import configparser, os, shutil, subprocess, sys, tempfile

folder = sys.argv[1]
renderer = sys.argv[2] if len(sys.argv) > 2 else None
failures = []

def entry(name, base=None):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(f"{base or folder}/{name}")
    return parser["Desktop Entry"]

app = entry("murla.desktop")
if "x-scheme-handler/tts" not in app.get("MimeType", "").split(";"):
    failures.append("murla.desktop does not register the tts scheme")
if app.get("Exec", "").split() != ["murla", "%u"]:
    failures.append("murla.desktop must run `murla %u` (one link as the first argument)")
# Without a tray the desktop entry's actions reach the service.
actions = {"search": ["murla"], "settings": ["murla", "--settings"], "quit": ["murla", "--quit"]}
parser = configparser.ConfigParser(interpolation=None)
parser.optionxform = str
parser.read(f"{folder}/murla.desktop")
if [a for a in app.get("Actions", "").split(";") if a] != list(actions):
    failures.append("murla.desktop must offer the actions search, settings and quit")
for name, argv in actions.items():
    section = f"Desktop Action {name}"
    if section not in parser or parser[section].get("Exec", "").split() != argv:
        failures.append(f"murla.desktop: the {name} action must run `{' '.join(argv)}`")
auto = entry("murla-autostart.desktop")
if auto.get("Exec") != "@MURLA_EXEC@":
    failures.append("the autostart template's Exec must be the program's placeholder alone (@MURLA_EXEC@)")
to_validate = [f"{folder}/murla.desktop"]
scratch = tempfile.mkdtemp()
if renderer:
    program = "/usr/local/bin/murla"
    rendered = f"{scratch}/murla.desktop"
    result = subprocess.run([renderer, program, rendered], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"the renderer failed: {result.stderr}")
    else:
        if entry("murla.desktop", scratch).get("Exec") != program:
            failures.append(f"the rendered autostart entry must run {program} and nothing else")
        to_validate.append(rendered)
validator = shutil.which("desktop-file-validate")
for path in to_validate if validator else []:
    result = subprocess.run([validator, path], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"{os.path.basename(path)}: {result.stdout}{result.stderr}")
shutil.rmtree(scratch)
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
