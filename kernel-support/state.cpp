/*
 * Hands out the single library state, a function-local static built on first use.
 */
#include "kernel-support/ks_state.h"

KsLibraryState& KsState() {
  static KsLibraryState state;
  return state;
}
