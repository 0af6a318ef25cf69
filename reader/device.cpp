// Filled in with its command rows.
#include "command.h"
