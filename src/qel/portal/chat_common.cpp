#include "qel/portal/chat_common.hpp"

#include <utility>

namespace qel::portal::chat_common {

ChatError::ChatError(int status_, std::string message_)
    : Error(message_), status(status_), message(std::move(message_)) {}

}  // namespace qel::portal::chat_common
