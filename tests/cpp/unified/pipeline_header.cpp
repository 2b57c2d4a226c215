// The pipeline header names every stage's header; compiling it here keeps
// those names true when files move.
#include "unified/pipeline.h"
