/* The public header used from C: its records keep their sizes and the exports link. */
#include "client/mvol.h"

unsigned MvolTestRecordSizesFromC(void) {
  return (unsigned)(sizeof(VV_MOUNT_INFORMATION) * 1000000u + sizeof(VV_VOLUME_INFORMATION) * 1000u +
                    sizeof(VV_AUTO_VOLUME_DATA));
}

unsigned MvolTestAlgorithmFromC(void) {
  static const MVOL_WCHAR xor_name[] = {'x', 'o', 'r', 0};
  uint32_t id = 0;
  return MvolGetAlgorithmIdByName(xor_name, &id) ? id : 0;
}
