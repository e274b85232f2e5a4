#ifndef KYTESXI_HINTENTINHERITOR_H
#define KYTESXI_HINTENTINHERITOR_H

#include "hintent.h"

// Base of every record class and namespace document: a subclass overrides only its destructor,
// clone() (new T(*this), so copies keep their class) and instance() (new T()), the last two
// through KYT_HINTENT_CLASS.
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    CHIntentInheritor(const CHIntentInheritor& other) = default;
    CHIntentInheritor& operator=(const CHIntentInheritor& other) = default;
    ~CHIntentInheritor() override = default;

    CHIntent* clone() const override = 0;
    CHIntent* instance() const override = 0;
};

// The copy and the empty object of a subclass T, declared in its class body.
#define KYT_HINTENT_CLASS(T)                                                                   \
    T* clone() const override { return new T(*this); }                                         \
    T* instance() const override { return new T(); }

#endif
