/*
 * Passes both arguments unchanged to files::write_backup_text, whose result and exceptions reach
 * the caller as they are.
 */
#include "qel/utils/backups.hpp"

#include "qel/core/files.hpp"

namespace qel::utils::backups {

std::string write_backup(const std::string& path, const std::string& old_text) {
  return files::write_backup_text(path, old_text);
}

}  // namespace qel::utils::backups
