#!/usr/bin/env bash
# Builds the phone library and its tools into OUT (default build/phone at the top of the
# checkout): javac --release 8, so that only the Java 8 API (what Android offers) is used.
#   phone/build.sh [OUT]          build the jars
#   phone/build.sh [OUT] test     build, then run the unit tests with the JUnit console launcher;
#                                 the last line is "N passed, N failed"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build/phone}
mkdir -p "$out"
out=$(cd "$out" && pwd)
junit=/usr/share/java/junit-platform-console-standalone.jar
flags=(--release 8 -encoding UTF-8 -Xlint:all,-options -Werror)

rm -rf "$out/classes"
mkdir -p "$out/classes/main" "$out/classes/tools" "$out/classes/test"
javac "${flags[@]}" -d "$out/classes/main" $(find "$here/src/main/java" -name '*.java')
javac "${flags[@]}" -cp "$out/classes/main" -d "$out/classes/tools" $(find "$here/src/tools/java" -name '*.java')
jar --create --file "$out/varcelle-phone.jar" -C "$out/classes/main" .
jar --create --file "$out/varcelle-phone-tools.jar" -C "$out/classes/tools" .

[ "${2:-}" = test ] || exit 0
javac "${flags[@]}" -cp "$out/classes/main:$out/classes/tools:$junit" -d "$out/classes/test" \
    $(find "$here/src/test/java" -name '*.java')
rc=0
java -Dvarcelle.docs="$here/../docs" -Dvarcelle.sources="$here/src/main/java" \
    -jar "$junit" --disable-banner --details=tree --disable-ansi-colors \
    --config=junit.jupiter.execution.timeout.default=60s \
    --class-path "$out/classes/main:$out/classes/tools:$out/classes/test" --scan-class-path \
    | tee "$out/junit.log" || rc=$?
# The launcher's summary as the one line scripts/test.sh counts.
ok=$(sed -nE 's/^\[ +([0-9]+) tests successful +\]$/\1/p' "$out/junit.log")
bad=$(sed -nE 's/^\[ +([0-9]+) tests failed +\]$/\1/p' "$out/junit.log")
[ -n "$ok" ] && [ -n "$bad" ] && echo "$ok passed, $bad failed"
exit $rc
