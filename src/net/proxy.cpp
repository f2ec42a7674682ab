#include "net/proxy.hpp"
