#pragma once
#include "trace/writer/queue.hpp"
