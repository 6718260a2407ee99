#include "nimbra/version.h"

namespace nimbra {

std::string_view version_text() { return NIMBRA_VERSION_TEXT; }

}  // namespace nimbra
