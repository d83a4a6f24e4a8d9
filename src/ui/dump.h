// A text dump of an element tree in the inspector's property format: one
// block per element in tree order, the class name indented two spaces per
// level, then its rows {name, value} in the inspector's order. Layout tests
// compare it with golden files.
#pragma once

#include "ui/element.h"

#include <string>
#include <utility>
#include <vector>

// One element's rows {name, value} in the inspector's order ("Layout Slot" ... "UiClass").
std::vector<std::pair<std::string, std::string>> KytUiElement_Properties(const KytUiElement* element);

std::string KytUiElement_DumpTree(KytUiElement* root);
