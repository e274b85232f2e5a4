#include "jobnodeaccess.h"

CJobNodeAccess::~CJobNodeAccess() = default;
