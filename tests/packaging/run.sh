#!/usr/bin/env bash
# The package, the unit and the demo: builds the .deb from BUILD_DIR (default
# build/release), installs it into an empty root and checks it
# (test_package.sh), then runs the demo in the VM test bed with the packaged
# program (test_demo.py). About 1.5 minutes on 2 cores.
#   tests/packaging/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
scripts/deps.sh python3 strace procps util-linux
tests/packaging/test_package.sh "$build"
exec /usr/bin/python3 tests/packaging/test_demo.py "$build/pkg-root/usr/bin/skyvaner-bridge" "$build/demo-test"
