// Reading a printer's pages: the home page's first level-one heading (maker, model, resolution)
// and the preview page's image name. Pure functions, linear in the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qprinter {

// The raw inner text of the page's first level-one heading, if any.
std::optional<std::string> firstHeading(std::string_view page);
// Whether a heading carries the maker's signature: "zebra" in any ASCII letter case.
bool hasMakerSignature(std::string_view heading);
// The model line of a heading: the first line that is neither empty nor the maker's, cut before
// a "(" at index 1 or later; "Zebra Printer" when there is none.
std::string modelFromHeading(std::string_view heading);
// Three digits directly followed by "dpi" in the model, else 203.
int resolutionOf(std::string_view model);

// The name in the preview page's first image tag with a double-quoted src value.
std::optional<std::string> imageName(std::string_view page);

} // namespace qprinter
