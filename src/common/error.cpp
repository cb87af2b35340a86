#include "common/error.h"

#include <cctype>
#include <cstring>

namespace kestrane {

Error SystemError(const std::string& context, int errnum) {
  // strerror gives "No such file or directory"; log lines read better with the lower-case
  // first letter that the rest of the message uses.
  std::string text = std::strerror(errnum);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error{context.empty() ? text : context + ": " + text, "os.Error"};
}

}  // namespace kestrane
