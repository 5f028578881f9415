// The backup writer of the configuration repairs: the old text of a file they rewrite, kept
// beside it as "<file>.YYYYmmdd-HHMMSS.bak" (local time). An earlier backup is never overwritten:
// two rewrites in one second keep both old texts ("-1", "-2", ... before ".bak").
#pragma once

#include <string>

namespace qel::utils::backups {

// Writes `old_text` as the backup of `path` and returns the backup's path. Throws
// files::FileError when it cannot be written; the file itself is never touched.
std::string write_backup(const std::string& path, const std::string& old_text);

}  // namespace qel::utils::backups
