#!/usr/bin/env python3
"""Shows that tools/check-pic rejects a program with every fault it knows of
(tests/target/pic_faults.cc), once each, passing the routine marked as run
only by later cores, accepts a clean one, and refuses a rule whose pattern
matches no object of it, beside one that does."""
import os
import subprocess
import sys

check, faulty, clean = sys.argv[1:4]
r = subprocess.run([sys.executable, check, "--arch", "v4=.", "--no-globals", "pic_faults", faulty],
                   capture_output=True, text=True)
print(r.stderr, end="")
wanted = ["static constructor/destructor section .init_array",
          "absolute relocation R_ARM_ABS32 to",
          "global offset table reference R_ARM_GOT_BREL to shared_value",
          "bx instruction 0xe12fff1e",
          "writable data .data"]
missing = [w for w in wanted if w not in r.stderr]
ok = r.returncode == 1 and not missing
for w in missing:
    print("missing diagnostic: " + w)
if r.stderr.count("bx instruction") != 1:
    print("the routine marked as run only by later cores was not passed")
    ok = False
r = subprocess.run([sys.executable, check, "--arch", "v4=.", clean], capture_output=True, text=True)
if r.returncode != 0:
    print("clean program rejected:\n" + r.stderr)
    ok = False

# A rule that covers nothing (a renamed target) is refused, and only it.
UNMATCHED = "renamed_target"
for rule in (["--arch", "v7=" + UNMATCHED],
             ["--got-allowed", "morva_lib", "--got-allowed", UNMATCHED],
             ["--no-globals", "morva_lib", "--no-globals", UNMATCHED]):
    r = subprocess.run([sys.executable, check, "--arch", "v4=.", *rule, clean], capture_output=True, text=True)
    want = f"{rule[-2]} {rule[-1]}: matches no object"
    if r.returncode != 1 or r.stderr.splitlines() != [f"check-pic: {os.path.basename(clean)}: {want}"]:
        print(f"{' '.join(rule)}: expected only \"{want}\", got status {r.returncode}:\n{r.stderr}")
        ok = False
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
