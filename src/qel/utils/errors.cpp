/*
 * Holds the table that maps each error code to its explanation; it is data only, and looking a
 * code up is left to the callers.
 */
#include "qel/utils/errors.hpp"

namespace qel::utils::errors {

// The three texts of an entry fill ErrorEntry by position: meaning, cause, fix. Adjacent literals
// are joined without a blank, so a split text keeps its own at the break. The map is built during
// static initialization, so initializers in other source files must not rely on it.
const std::map<std::string, ErrorEntry> ERROR_REGISTRY = {
    {"QEL001",
     {"profiles.yml not found",
      "no profiles.yml in --profiles-dir, $DBT_PROFILES_DIR, the project "
      "folder, the current folder or ~/.dbt",
      "create profiles.yml (qel init writes one) or point --profiles-dir at it"}},
    {"QEL002",
     {"connection not found in profiles.yml",
      "a model or source names an output that the "
      "profile does not define",
      "add the output to profiles.yml or correct the name in meta.connection"}},
    {"QEL003",
     {"data mover not installed", "the transfer tool was not found",
      "install it, or set QEL_SLING_BINARY to its path"}},
    {"QEL004",
     {"data file format refused", "the file's format is not loadable by qel",
      "convert the file to a supported format"}},
    {"QEL005",
     {"transfer failed", "the transfer tool reported an error while moving data",
      "read the reason in the log; fix the connection or the data and run again"}},
    {"QEL099",
     {"unclassified failure", "the failure did not match a known code",
      "read the message and the execution record's error tail"}},
};

}  // namespace qel::utils::errors
