#include "qel/utils/project_index.hpp"

namespace qel::utils::project_index {

// Defined here so that the interface's type information lives in one library.
ToolIndex::~ToolIndex() = default;

}  // namespace qel::utils::project_index
