// The PDB identity reader over an outside file's bytes: DOS and NT headers, the debug directory
// and its CodeView record, all located through offsets the file itself gives.
#include "FuzzTarget.h"
#include "PdbIdentity.h"

TEMBRIX_FUZZ_TARGET(pdb_identity) {
  ReadPdbIdentityFromView(data, size, "input");
}
