#!/usr/bin/env python3
"""Checks the desktop entries: the application entry opens tts:// links by
handing them to `murla` as an argument, and the autostart entry starts the
service with no arguments. Uses desktop-file-validate too when installed."""
import configparser, shutil, subprocess, sys

folder = sys.argv[1]
failures = []

def entry(name):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(f"{folder}/{name}")
    return parser["Desktop Entry"]

app = entry("murla.desktop")
if "x-scheme-handler/tts" not in app.get("MimeType", "").split(";"):
    failures.append("murla.desktop does not register the tts scheme")
if app.get("Exec", "").split() != ["murla", "%u"]:
    failures.append("murla.desktop must run `murla %u` (one link as the first argument)")
auto = entry("murla-autostart.desktop")
if auto.get("Exec") != "murla":
    failures.append("the autostart entry must start `murla` with no arguments (the service or a hand-off)")
for name in ("murla.desktop", "murla-autostart.desktop"):
    validator = shutil.which("desktop-file-validate")
    if validator:
        result = subprocess.run([validator, f"{folder}/{name}"], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"{name}: {result.stdout}{result.stderr}")
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
