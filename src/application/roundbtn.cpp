// Placeholder until the rounded buttons land.
#include "roundbtn.h"

#include <stdexcept>

namespace roundbtn {
bool available() { return false; }
std::string setup(QStyle*, const std::string&, const theme::Palette&) { throw std::runtime_error("not yet"); }
void apply_layout(QStyle*, const std::string&, const theme::Palette&) {}
}  // namespace roundbtn
