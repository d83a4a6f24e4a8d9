// KytUiPasswordBox lives beside the text box it derives from.
#pragma once

#include "ui/textbox.h"
