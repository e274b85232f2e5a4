// gSOAP interface header of the SOAP Header and Fault module that every generated binding of
// the network client library shares. The bindings live in C++ namespaces of their own, so the
// SOAP runtime cannot reach their Header and Fault serializers; this module gives it one set at
// global scope. A binding generated for namespaces that is compiled with WITH_NOGLOBAL (the
// enclosure manager's) uses this Header and Fault for its own calls too.
//
// Header: the enclosure manager's session key travels in a WS-Security element that holds our
// session-key token; vim25 sends no header, so it leaves the member null. Fault: the enclosure
// manager's typed detail is decoded; any other detail arrives as literal XML.

//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap dyvtesk schema namespace: dyvtesk.xsd
//gsoap dyvtesk schema elementForm: qualified

// The session-key token of the enclosure manager.
struct _dyvtesk__DyvTeskSessionKeyToken {
    @char* wsu__Id 0;
    char* dyvtesk__teskSessionKey 0;
};

struct _wsse__Security {
    struct _dyvtesk__DyvTeskSessionKeyToken* dyvtesk__DyvTeskSessionKeyToken 0;
    @char* SOAP_ENV__actor 0;
    @char* SOAP_ENV__role 0;
};

struct SOAP_ENV__Header {
    mustUnderstand struct _wsse__Security* wsse__Security 0;
};

// The enclosure manager's fault detail: its error number, message and code text.
struct _dyvtesk__teskFault {
    int errorCode 1;
    char* errorText 0;
    char* errorCodeText 0;
};

struct SOAP_ENV__Detail {
    struct _dyvtesk__teskFault* dyvtesk__teskFault 0;
    int __type;
    void* fault;
    _XML __any;
};
