/*
 * Defines the one tap pointer the whole program shares.
 */
#include "encoder/training_tap.h"

// Constant-initialised, so already null when dynamic initialisers run.
const TrainingTap *g_trainingTap = nullptr;
