#pragma once
// The stand-in lives beside the demo billing core, which is built from it.
#include "standin/standin.h"
