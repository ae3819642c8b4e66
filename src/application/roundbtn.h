// Rounded push buttons: four anti-aliased images per theme, drawn 9-slice.
#pragma once

#include <string>

class QStyle;
namespace theme { struct Palette; }

namespace roundbtn {

bool available();
// Makes the four images of one theme and registers them under name + ".button";
// throws std::runtime_error when an image cannot be made.
std::string setup(QStyle* style, const std::string& name, const theme::Palette& p);
// Makes the element the outermost part of every push button.
void apply_layout(QStyle* style, const std::string& element, const theme::Palette& p);

}  // namespace roundbtn
