#pragma once
// Whether a failed package download attempt is worth another: its whole cause chain, lower-cased, holds one
// of the texts of a network fault, a server error ("http 5..") or a short body ("size mismatch").
#include "common/result.h"

namespace tarvo::updater {

bool is_transient_download_error(const Error& error);

}  // namespace tarvo::updater
