#include "trace/index/entries.hpp"
