# Reads ctest's LastTest.log and prints every failed test's output in full, then one line per
# skipped test with its reason (ctest names a skipped test but not why). scripts/test runs it.
#   awk -f scripts/test-report.awk build/Testing/Temporary/LastTest.log
# Joined, not sprintf: mawk bounds what sprintf makes to 8 KB, and an output may be longer.
function report() {
  if (name == "") return
  if (skipped) skips = skips "skipped: " name ": " (why == "" ? "(no reason given)" : why) "\n"
  if (failed) fails = fails "\n==== failed: " name " ====\n" out
}
/^[0-9]+\/[0-9]+ Test: / { report(); name = $3; why = out = ""; inout = inskip = skipped = failed = 0; next }
/^Output:$/ { inout = 1; getline; next }
inout && /^<end of output>$/ { inout = inskip = 0; next }
inout { out = out $0 "\n" }
inout && /: Skipped$/ { inskip = 1; skipped = 1; next }
inskip && /^\[  SKIPPED \]/ { inskip = 0; next }
inskip && /^$/ { next }
inskip { why = why (why == "" ? "" : " ") $0; next }
/^Test (Failed|Not Run)/ { failed = 1 }
/^Test (Passed|Failed|Skipped|Not Run)/ { report(); name = "" }
END { report(); if (fails != "") print fails; if (skips != "") printf "%s", skips }
