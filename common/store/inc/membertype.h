#ifndef KYTESXI_MEMBERTYPE_H
#define KYTESXI_MEMBERTYPE_H

// Kind of one member copied from a namespace document into the body of a PATCH. The numbers are
// fixed: callers pass them along with member names.
enum MemberType {
    MEMBER_BOOL = 0,
    MEMBER_INT = 1,
    MEMBER_DOUBLE = 2,
    MEMBER_STRING = 3,
    MEMBER_LONGLONG = 4,
    MEMBER_HINTENT = 5,
    MEMBER_HINTENTLIST = 6
};

#endif
