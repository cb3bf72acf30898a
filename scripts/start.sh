#!/usr/bin/env bash
# Installs what the system needs and builds every program, library and driver into
# build/bin. Starting the host and making a RAM disk come with the host program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build "$BUILD"
echo "Built everything into $BUILD/bin. The system host that serves RAM disks is not part of this tree yet."
