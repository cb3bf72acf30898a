#!/usr/bin/env bash
# Installs what the tests need, builds the tree and runs every test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build "$BUILD" -DQV_WERROR=ON
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" "$@"
