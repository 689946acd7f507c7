// Where a cycle with a given record choice writes its outcome.
#pragma once

#include <qel/folder_record.h>  // IWYU pragma: export

#include <filesystem>

#include "common/sync_record.h"

namespace qel {

/// The slot and the remote URL of the record `choice` names for the tree at
/// `dir`. For a folder's record, origin's URL without credentials as the
/// tree's configuration holds it (nullopt when it has none); the "sync"
/// record's URL is the application's and is left as it is.
[[nodiscard]] RecordTarget record_target(RecordChoice choice, const std::filesystem::path& dir);

}  // namespace qel
