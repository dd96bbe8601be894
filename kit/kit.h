#pragma once

// The window kit: application, host windows and dialogs, widgets, resources.
#include "kit/app.h"
#include "kit/host_window.h"
#include "kit/pos.h"
#include "kit/resources.h"
#include "kit/text.h"
#include "kit/types.h"
#include "kit/widget.h"
#include "kit/widgets.h"
