// gSOAP interface header of the vim25 client binding: the few vSphere Web Services operations and
// types the client uses (sessions, inventory, reboot and patch installation), written by hand (the full vim25 WSDL is not needed). soapcpp2 turns it
// into the C++ namespace dyvvim25Service at build time; the proxy class is VimBindingProxy.
//
// Reading stays lenient: elements this header does not declare are skipped, so vCenter may send
// the many ServiceContent and UserSession members we never read. A property value whose xsi:type
// is not one of the XML Schema built-ins below arrives as xsd__anyType with its inner XML kept
// literally in __item (the host summary in particular).

#include <vector>
template <class T> class std::vector;

//gsoap ns2 schema namespace: urn:vim25
//gsoap ns2 schema elementForm: qualified
//gsoap ns2 schema attributeForm: unqualified

//gsoap ns2 service name: VimBinding
//gsoap ns2 service type: VimPortType
//gsoap ns2 service namespace: urn:vim25
//gsoap ns2 service protocol: SOAP1.1
//gsoap ns2 service style: document
//gsoap ns2 service encoding: literal

// ---- values of any type ----

class xsd__anyType
{ public:
    _XML __item;
    struct soap* soap;
};

class xsd__string_ : public xsd__anyType { public: std::string __item; };
class xsd__boolean_ : public xsd__anyType { public: bool __item; };
class xsd__byte_ : public xsd__anyType { public: char __item; };
class xsd__short_ : public xsd__anyType { public: short __item; };
class xsd__int_ : public xsd__anyType { public: int __item; };
class xsd__long_ : public xsd__anyType { public: LONG64 __item; };
class xsd__float_ : public xsd__anyType { public: float __item; };
class xsd__double_ : public xsd__anyType { public: double __item; };
class xsd__dateTime_ : public xsd__anyType { public: time_t __item; };

// ---- data objects ----

class ns2__ManagedObjectReference
{ public:
    std::string __item;
    @std::string type 1;
    struct soap* soap;
};

class ns2__ServiceContent
{ public:
    ns2__ManagedObjectReference* rootFolder 1;
    ns2__ManagedObjectReference* propertyCollector 1;
    ns2__ManagedObjectReference* viewManager 0;
    ns2__ManagedObjectReference* sessionManager 0;
    ns2__ManagedObjectReference* searchIndex 0;
    struct soap* soap;
};

class ns2__UserSession
{ public:
    std::string key 0;
    std::string userName 0;
    struct soap* soap;
};

class ns2__SelectionSpec
{ public:
    std::string* name 0;
    struct soap* soap;
};

class ns2__TraversalSpec : public ns2__SelectionSpec
{ public:
    std::string type 1;
    std::string path 1;
    bool* skip 0;
    std::vector<ns2__SelectionSpec*> selectSet 0;
};

class ns2__PropertySpec
{ public:
    std::string type 1;
    bool* all 0;
    std::vector<std::string> pathSet 0;
    struct soap* soap;
};

class ns2__ObjectSpec
{ public:
    ns2__ManagedObjectReference* obj 1;
    bool* skip 0;
    std::vector<ns2__SelectionSpec*> selectSet 0;
    struct soap* soap;
};

class ns2__PropertyFilterSpec
{ public:
    std::vector<ns2__PropertySpec*> propSet 1;
    std::vector<ns2__ObjectSpec*> objectSet 1;
    bool* reportMissingObjectsInResults 0;
    struct soap* soap;
};

class ns2__DynamicProperty
{ public:
    std::string name 1;
    xsd__anyType* val 1;
    struct soap* soap;
};

class ns2__HostPatchManagerPatchManagerOperationSpec
{ public:
    std::string* cmdOption 0;
    struct soap* soap;
};

class ns2__ObjectContent
{ public:
    ns2__ManagedObjectReference* obj 1;
    std::vector<ns2__DynamicProperty*> propSet 0;
    struct soap* soap;
};

// ---- request and response elements ----

class ns2__RetrieveServiceContentRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    struct soap* soap;
};

class _ns2__RetrieveServiceContentResponse
{ public:
    ns2__ServiceContent* returnval 1;
    struct soap* soap;
};

class ns2__LoginRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    std::string userName 1;
    std::string password 1;
    std::string* locale 0;
    struct soap* soap;
};

class _ns2__LoginResponse
{ public:
    ns2__UserSession* returnval 0;
    struct soap* soap;
};

class ns2__LogoutRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    struct soap* soap;
};

class _ns2__LogoutResponse
{ public:
    struct soap* soap;
};

class ns2__CreateContainerViewRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    ns2__ManagedObjectReference* container 1;
    std::vector<std::string> type 0;
    bool recursive 1;
    struct soap* soap;
};

class _ns2__CreateContainerViewResponse
{ public:
    ns2__ManagedObjectReference* returnval 1;
    struct soap* soap;
};

class ns2__DestroyViewRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    struct soap* soap;
};

class _ns2__DestroyViewResponse
{ public:
    struct soap* soap;
};

class ns2__RetrievePropertiesRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    std::vector<ns2__PropertyFilterSpec*> specSet 1;
    struct soap* soap;
};

class _ns2__RetrievePropertiesResponse
{ public:
    std::vector<ns2__ObjectContent*> returnval 0;
    struct soap* soap;
};

class ns2__FindByIpRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    ns2__ManagedObjectReference* datacenter 0;
    std::string ip 1;
    bool vmSearch 1;
    struct soap* soap;
};

class _ns2__FindByIpResponse
{ public:
    ns2__ManagedObjectReference* returnval 0;
    struct soap* soap;
};

class ns2__FindByUuidRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    ns2__ManagedObjectReference* datacenter 0;
    std::string uuid 1;
    bool vmSearch 1;
    bool* instanceUuid 0;
    struct soap* soap;
};

class _ns2__FindByUuidResponse
{ public:
    ns2__ManagedObjectReference* returnval 0;
    struct soap* soap;
};

class ns2__RebootHostRequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    bool force 1;
    struct soap* soap;
};

class _ns2__RebootHost_USCORETaskResponse
{ public:
    ns2__ManagedObjectReference* returnval 1;
    struct soap* soap;
};

class ns2__InstallHostPatchV2RequestType
{ public:
    ns2__ManagedObjectReference* _USCOREthis 1;
    std::vector<std::string> metaUrls 0;
    std::vector<std::string> bundleUrls 0;
    std::vector<std::string> vibUrls 0;
    ns2__HostPatchManagerPatchManagerOperationSpec* spec_ 0; // the element is named without the trailing underscore
    struct soap* soap;
};

class _ns2__InstallHostPatchV2_USCORETaskResponse
{ public:
    ns2__ManagedObjectReference* returnval 1;
    struct soap* soap;
};

// ---- operations ----

//gsoap ns2 service method-action: RetrieveServiceContent "urn:vim25/5.1"
int __ns2__RetrieveServiceContent(ns2__RetrieveServiceContentRequestType* ns2__RetrieveServiceContent,
                                  _ns2__RetrieveServiceContentResponse& ns2__RetrieveServiceContentResponse);

//gsoap ns2 service method-action: Login "urn:vim25/5.1"
int __ns2__Login(ns2__LoginRequestType* ns2__Login, _ns2__LoginResponse& ns2__LoginResponse);

//gsoap ns2 service method-action: Logout "urn:vim25/5.1"
int __ns2__Logout(ns2__LogoutRequestType* ns2__Logout, _ns2__LogoutResponse& ns2__LogoutResponse);

//gsoap ns2 service method-action: CreateContainerView "urn:vim25/5.1"
int __ns2__CreateContainerView(ns2__CreateContainerViewRequestType* ns2__CreateContainerView,
                               _ns2__CreateContainerViewResponse& ns2__CreateContainerViewResponse);

//gsoap ns2 service method-action: DestroyView "urn:vim25/5.1"
int __ns2__DestroyView(ns2__DestroyViewRequestType* ns2__DestroyView, _ns2__DestroyViewResponse& ns2__DestroyViewResponse);

//gsoap ns2 service method-action: RetrieveProperties "urn:vim25/5.1"
int __ns2__RetrieveProperties(ns2__RetrievePropertiesRequestType* ns2__RetrieveProperties,
                              _ns2__RetrievePropertiesResponse& ns2__RetrievePropertiesResponse);

//gsoap ns2 service method-action: FindByIp "urn:vim25/5.1"
int __ns2__FindByIp(ns2__FindByIpRequestType* ns2__FindByIp, _ns2__FindByIpResponse& ns2__FindByIpResponse);

//gsoap ns2 service method-action: FindByUuid "urn:vim25/5.1"
int __ns2__FindByUuid(ns2__FindByUuidRequestType* ns2__FindByUuid, _ns2__FindByUuidResponse& ns2__FindByUuidResponse);

//gsoap ns2 service method-action: RebootHost_USCORETask "urn:vim25/5.1"
int __ns2__RebootHost_USCORETask(ns2__RebootHostRequestType* ns2__RebootHost_USCORETask,
                                 _ns2__RebootHost_USCORETaskResponse& ns2__RebootHost_USCORETaskResponse);

//gsoap ns2 service method-action: InstallHostPatchV2_USCORETask "urn:vim25/5.1"
int __ns2__InstallHostPatchV2_USCORETask(ns2__InstallHostPatchV2RequestType* ns2__InstallHostPatchV2_USCORETask,
                                         _ns2__InstallHostPatchV2_USCORETaskResponse& ns2__InstallHostPatchV2_USCORETaskResponse);
