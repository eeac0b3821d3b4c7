// Finishing the work of an import that was killed: what its toss journal names is done to its
// end before anything new is begun, so every message it had taken up is stored once.
#pragma once

#include "import/import_state.h"
#include "run/command_context.h"
#include "run/outcome.h"

namespace tarkel {

// Reads the journal that a killed run left (nothing to do without one) and finishes its work:
// the netmail-area message it was moving leaves the netmail area when its copy is whole; the
// packet it was tossing goes on after its last stored message (or is put away when it was
// tossed to its end); the packets of the archive it was unpacking are tossed and the archive
// put away, or, when the archiver was cut short, what the archiver had made is removed so
// that the archive is unpacked again. The duplicate keys of the stored messages go back into
// their rings. A packet or archive that is no longer there (or is another file of that name)
// is left alone. The journal goes at the end; state.Journal must be set. Fatal as a toss is.
Outcome FinishInterruptedToss(CommandContext& ctx, ImportState& state);

}  // namespace tarkel
