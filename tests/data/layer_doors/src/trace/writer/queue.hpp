#pragma once
#include "trace/index/entries.hpp"
