// gSOAP interface header of the SOAP Header and Fault module that every generated binding of
// the network client library shares. The bindings live in C++ namespaces of their own, so the
// SOAP runtime cannot reach their Header and Fault serializers; this module gives it one set at
// global scope. Left with gSOAP's default Header and Fault: fault details arrive as literal XML.
