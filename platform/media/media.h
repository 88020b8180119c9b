// The media layer: video capture devices and the filter graph that carries their frames, in the
// shape the capture code expects (monikers, device enumerator, filter graph manager, capture graph
// builder, pins, stream configuration, crossbars, Smart Tee, Sample Grabber, renderers).
// Interfaces are abstract classes with only pure virtual methods in slot order and no virtual
// destructor; every method answers an HRESULT unless its slot fixes another result.
#pragma once

#include <chrono>
#include <functional>

#include "platform/base/win_types.h"
#include "platform/com/com_base.h"
#include "platform/media/bitmap_info.h"
#include "platform/media/sample_grabber_cb.h"

// ---------------------------------------------------------------------------------------------
// Identifiers. The values are our own; only their names carry meaning.

namespace tovrek::platform::win32 {

// {2D6DA3AB-DA2C-434F-9896-437C13F757C5}
inline constexpr GUID IID_IBindCtx = {
    0x2D6DA3AB, 0xDA2C, 0x434F, {0x98, 0x96, 0x43, 0x7C, 0x13, 0xF7, 0x57, 0xC5}};
// {E099F212-316A-48E1-BD30-99109E2748E8}
inline constexpr GUID IID_IPersist = {
    0xE099F212, 0x316A, 0x48E1, {0xBD, 0x30, 0x99, 0x10, 0x9E, 0x27, 0x48, 0xE8}};
// {7CA055B5-AEDD-413A-BE07-68816B77CADE}
inline constexpr GUID IID_IPersistStream = {
    0x7CA055B5, 0xAEDD, 0x413A, {0xBE, 0x07, 0x68, 0x81, 0x6B, 0x77, 0xCA, 0xDE}};
// {613BF007-8A51-4DC2-BB76-069FA968A781}
inline constexpr GUID IID_IMoniker = {
    0x613BF007, 0x8A51, 0x4DC2, {0xBB, 0x76, 0x06, 0x9F, 0xA9, 0x68, 0xA7, 0x81}};
// {D29F410F-49F6-4556-85ED-A5C8361727E1}
inline constexpr GUID IID_IPropertyBag = {
    0xD29F410F, 0x49F6, 0x4556, {0x85, 0xED, 0xA5, 0xC8, 0x36, 0x17, 0x27, 0xE1}};
// {1820D90D-3236-4F36-965F-93B55A727A0F}
inline constexpr GUID IID_ICreateDevEnum = {
    0x1820D90D, 0x3236, 0x4F36, {0x96, 0x5F, 0x93, 0xB5, 0x5A, 0x72, 0x7A, 0x0F}};
// {EB7281A0-06C5-4004-AAA5-96F94C48B3C6}
inline constexpr GUID IID_IEnumMoniker = {
    0xEB7281A0, 0x06C5, 0x4004, {0xAA, 0xA5, 0x96, 0xF9, 0x4C, 0x48, 0xB3, 0xC6}};
// {5AEBAACB-449B-48AD-BF7C-12E80C6E3D56}
inline constexpr GUID IID_IMediaFilter = {
    0x5AEBAACB, 0x449B, 0x48AD, {0xBF, 0x7C, 0x12, 0xE8, 0x0C, 0x6E, 0x3D, 0x56}};
// {B0607E32-AC2B-4B2F-AA95-E4B0EE2142B8}
inline constexpr GUID IID_IBaseFilter = {
    0xB0607E32, 0xAC2B, 0x4B2F, {0xAA, 0x95, 0xE4, 0xB0, 0xEE, 0x21, 0x42, 0xB8}};
// {EF9742F8-C2CD-4E47-A059-09A24253FD53}
inline constexpr GUID IID_IEnumPins = {
    0xEF9742F8, 0xC2CD, 0x4E47, {0xA0, 0x59, 0x09, 0xA2, 0x42, 0x53, 0xFD, 0x53}};
// {6495D0AB-37B9-448F-AF75-40F3C310E542}
inline constexpr GUID IID_IPin = {
    0x6495D0AB, 0x37B9, 0x448F, {0xAF, 0x75, 0x40, 0xF3, 0xC3, 0x10, 0xE5, 0x42}};
// {16C66F4B-ED48-4C6B-B184-4D4D14D5BFBE}
inline constexpr GUID IID_IEnumMediaTypes = {
    0x16C66F4B, 0xED48, 0x4C6B, {0xB1, 0x84, 0x4D, 0x4D, 0x14, 0xD5, 0xBF, 0xBE}};
// {F28152DA-6EC6-4209-B8CD-F348DDC3F907}
inline constexpr GUID IID_IKsPropertySet = {
    0xF28152DA, 0x6EC6, 0x4209, {0xB8, 0xCD, 0xF3, 0x48, 0xDD, 0xC3, 0xF9, 0x07}};
// {06A9CEBA-8397-4C0C-85D6-1CAE927630FE}
inline constexpr GUID IID_IFilterGraph = {
    0x06A9CEBA, 0x8397, 0x4C0C, {0x85, 0xD6, 0x1C, 0xAE, 0x92, 0x76, 0x30, 0xFE}};
// {54D38AE8-01C8-4908-8588-6CA7D598F0F8}
inline constexpr GUID IID_IGraphBuilder = {
    0x54D38AE8, 0x01C8, 0x4908, {0x85, 0x88, 0x6C, 0xA7, 0xD5, 0x98, 0xF0, 0xF8}};
// {BE94D245-F085-48EC-B809-95342F5F4A5D}
inline constexpr GUID IID_IEnumFilters = {
    0xBE94D245, 0xF085, 0x48EC, {0xB8, 0x09, 0x95, 0x34, 0x2F, 0x5F, 0x4A, 0x5D}};
// {238520A4-9AFE-4F32-9DE4-43EF81643A44}
inline constexpr GUID IID_ICaptureGraphBuilder2 = {
    0x238520A4, 0x9AFE, 0x4F32, {0x9D, 0xE4, 0x43, 0xEF, 0x81, 0x64, 0x3A, 0x44}};
// {7B8DCA5B-CDAA-4920-A526-9578CD2E1CCD}
inline constexpr GUID IID_IMediaControl = {
    0x7B8DCA5B, 0xCDAA, 0x4920, {0xA5, 0x26, 0x95, 0x78, 0xCD, 0x2E, 0x1C, 0xCD}};
// {2CCD39D8-BB20-412F-8B8B-DBA59D261096}
inline constexpr GUID IID_IAMStreamConfig = {
    0x2CCD39D8, 0xBB20, 0x412F, {0x8B, 0x8B, 0xDB, 0xA5, 0x9D, 0x26, 0x10, 0x96}};
// {EEA5011F-106C-4FEC-881C-C0AEA886CE6E}
inline constexpr GUID IID_IAMVideoCompression = {
    0xEEA5011F, 0x106C, 0x4FEC, {0x88, 0x1C, 0xC0, 0xAE, 0xA8, 0x86, 0xCE, 0x6E}};
// {67D9AA95-7BBF-40C2-B192-D9F8185FF2B4}
inline constexpr GUID IID_IAMVfwCaptureDialogs = {
    0x67D9AA95, 0x7BBF, 0x40C2, {0xB1, 0x92, 0xD9, 0xF8, 0x18, 0x5F, 0xF2, 0xB4}};
// {A5E53BB0-9A14-47B5-86D6-DD83E329BCA7}
inline constexpr GUID IID_IAMCrossbar = {
    0xA5E53BB0, 0x9A14, 0x47B5, {0x86, 0xD6, 0xDD, 0x83, 0xE3, 0x29, 0xBC, 0xA7}};
// {3EB62E8C-0B64-49DE-8443-E9ABFE9624EF}
inline constexpr GUID IID_ISpecifyPropertyPages = {
    0x3EB62E8C, 0x0B64, 0x49DE, {0x84, 0x43, 0xE9, 0xAB, 0xFE, 0x96, 0x24, 0xEF}};
// {63D8A943-E0A9-4312-9714-0CE3556FBD7B}
inline constexpr GUID IID_ISampleGrabber = {
    0x63D8A943, 0xE0A9, 0x4312, {0x97, 0x14, 0x0C, 0xE3, 0x55, 0x6F, 0xBD, 0x7B}};
// {B8D37E40-D417-4DDA-97E5-8B282C31D2D4}
inline constexpr GUID IID_IMediaSample = {
    0xB8D37E40, 0xD417, 0x4DDA, {0x97, 0xE5, 0x8B, 0x28, 0x2C, 0x31, 0xD2, 0xD4}};
// {025BBC37-D4EE-45EE-8FFF-13621CB78177}
inline constexpr GUID CLSID_SystemDeviceEnum = {
    0x025BBC37, 0xD4EE, 0x45EE, {0x8F, 0xFF, 0x13, 0x62, 0x1C, 0xB7, 0x81, 0x77}};
// {08040F88-F079-4D24-8F0C-AB2547288894}
inline constexpr GUID CLSID_VideoInputDeviceCategory = {
    0x08040F88, 0xF079, 0x4D24, {0x8F, 0x0C, 0xAB, 0x25, 0x47, 0x28, 0x88, 0x94}};
// {CA353EE7-5D83-4016-AD27-553E01751CB1}
inline constexpr GUID CLSID_FilterGraph = {
    0xCA353EE7, 0x5D83, 0x4016, {0xAD, 0x27, 0x55, 0x3E, 0x01, 0x75, 0x1C, 0xB1}};
// {18DF7F02-1C61-46AF-B003-12AFCA6D343F}
inline constexpr GUID CLSID_CaptureGraphBuilder2 = {
    0x18DF7F02, 0x1C61, 0x46AF, {0xB0, 0x03, 0x12, 0xAF, 0xCA, 0x6D, 0x34, 0x3F}};
// {1FAF919E-8F6E-4AC7-9C83-A72BA50741E0}
inline constexpr GUID CLSID_SmartTee = {
    0x1FAF919E, 0x8F6E, 0x4AC7, {0x9C, 0x83, 0xA7, 0x2B, 0xA5, 0x07, 0x41, 0xE0}};
// {6521A32B-9FC9-44C6-97F0-84FB1374E5DD}
inline constexpr GUID CLSID_SampleGrabber = {
    0x6521A32B, 0x9FC9, 0x44C6, {0x97, 0xF0, 0x84, 0xFB, 0x13, 0x74, 0xE5, 0xDD}};
// {860EF629-2231-4587-8ECF-A6709FE8D62E}
inline constexpr GUID CLSID_NullRenderer = {
    0x860EF629, 0x2231, 0x4587, {0x8E, 0xCF, 0xA6, 0x70, 0x9F, 0xE8, 0xD6, 0x2E}};
// {72A9863F-EB00-4C3D-ABC9-3119E2C157DD}
inline constexpr GUID CLSID_VideoRenderer = {
    0x72A9863F, 0xEB00, 0x4C3D, {0xAB, 0xC9, 0x31, 0x19, 0xE2, 0xC1, 0x57, 0xDD}};
// {1297D24C-A643-4E55-891A-9CA36A74F2FA}
inline constexpr GUID CLSID_VideoFormatConverter = {
    0x1297D24C, 0xA643, 0x4E55, {0x89, 0x1A, 0x9C, 0xA3, 0x6A, 0x74, 0xF2, 0xFA}};
// {38E79DD7-E98B-4756-9ADF-B7FBA413ADD5}
inline constexpr GUID CLSID_CrossbarFilter = {
    0x38E79DD7, 0xE98B, 0x4756, {0x9A, 0xDF, 0xB7, 0xFB, 0xA4, 0x13, 0xAD, 0xD5}};
// {49D997AD-CE10-456C-AEC2-74E23D5E67BB}
inline constexpr GUID CLSID_CaptureFilter = {
    0x49D997AD, 0xCE10, 0x456C, {0xAE, 0xC2, 0x74, 0xE2, 0x3D, 0x5E, 0x67, 0xBB}};
// {B5D1DCB5-42AC-4232-A14D-C61027EED68B}
inline constexpr GUID CLSID_DeviceMoniker = {
    0xB5D1DCB5, 0x42AC, 0x4232, {0xA1, 0x4D, 0xC6, 0x10, 0x27, 0xEE, 0xD6, 0x8B}};
// {8835172A-B6C9-4790-BF87-7E9D3F7EBEB9}
inline constexpr GUID PIN_CATEGORY_CAPTURE = {
    0x8835172A, 0xB6C9, 0x4790, {0xBF, 0x87, 0x7E, 0x9D, 0x3F, 0x7E, 0xBE, 0xB9}};
// {320D5705-0C49-4316-A4B7-BBBC332D8E78}
inline constexpr GUID PIN_CATEGORY_PREVIEW = {
    0x320D5705, 0x0C49, 0x4316, {0xA4, 0xB7, 0xBB, 0xBC, 0x33, 0x2D, 0x8E, 0x78}};
// {3E07D68F-B58F-4D5E-8872-09D664269BDD}
inline constexpr GUID PIN_CATEGORY_ANALOGVIDEOIN = {
    0x3E07D68F, 0xB58F, 0x4D5E, {0x88, 0x72, 0x09, 0xD6, 0x64, 0x26, 0x9B, 0xDD}};
// {457146AE-4087-44CC-83C1-56B911E93ED0}
inline constexpr GUID PIN_CATEGORY_VIDEOPORT = {
    0x457146AE, 0x4087, 0x44CC, {0x83, 0xC1, 0x56, 0xB9, 0x11, 0xE9, 0x3E, 0xD0}};
// {359A4F1A-9329-4100-8BE6-C94C9FC8BAF0}
inline constexpr GUID AMPROPSETID_Pin = {
    0x359A4F1A, 0x9329, 0x4100, {0x8B, 0xE6, 0xC9, 0x4C, 0x9F, 0xC8, 0xBA, 0xF0}};
// {FA80E031-3ED5-4A33-8E71-A99CF55FA186}
inline constexpr GUID LOOK_UPSTREAM_ONLY = {
    0xFA80E031, 0x3ED5, 0x4A33, {0x8E, 0x71, 0xA9, 0x9C, 0xF5, 0x5F, 0xA1, 0x86}};
// {028ADAC3-EF24-440C-8FC2-5C17CB6F719C}
inline constexpr GUID LOOK_DOWNSTREAM_ONLY = {
    0x028ADAC3, 0xEF24, 0x440C, {0x8F, 0xC2, 0x5C, 0x17, 0xCB, 0x6F, 0x71, 0x9C}};
// {DB9F9970-6DE8-4661-AD6F-397D396B6990}
inline constexpr GUID MEDIATYPE_Video = {
    0xDB9F9970, 0x6DE8, 0x4661, {0xAD, 0x6F, 0x39, 0x7D, 0x39, 0x6B, 0x69, 0x90}};
// {BE3BBED1-87E2-412D-8A01-50EE960C66F1}
inline constexpr GUID MEDIATYPE_Interleaved = {
    0xBE3BBED1, 0x87E2, 0x412D, {0x8A, 0x01, 0x50, 0xEE, 0x96, 0x0C, 0x66, 0xF1}};
// {2503821E-D239-4695-AC26-0A3BFCE777CF}
inline constexpr GUID MEDIATYPE_AnalogVideo = {
    0x2503821E, 0xD239, 0x4695, {0xAC, 0x26, 0x0A, 0x3B, 0xFC, 0xE7, 0x77, 0xCF}};
// {D64DF271-7C70-41FC-ACA1-8627B77354D5}
inline constexpr GUID MEDIASUBTYPE_RGB24 = {
    0xD64DF271, 0x7C70, 0x41FC, {0xAC, 0xA1, 0x86, 0x27, 0xB7, 0x73, 0x54, 0xD5}};
// {1263CF43-F13F-4CEB-9C9B-2F154A73BA9A}
inline constexpr GUID MEDIASUBTYPE_RGB32 = {
    0x1263CF43, 0xF13F, 0x4CEB, {0x9C, 0x9B, 0x2F, 0x15, 0x4A, 0x73, 0xBA, 0x9A}};
// {B1A4AE59-830E-4F16-A6A3-50A5C846A504}
inline constexpr GUID MEDIASUBTYPE_YUY2 = {
    0xB1A4AE59, 0x830E, 0x4F16, {0xA6, 0xA3, 0x50, 0xA5, 0xC8, 0x46, 0xA5, 0x04}};
// {7AECEA9D-06CB-4DC1-BB1D-BCB7500C429E}
inline constexpr GUID MEDIASUBTYPE_I420 = {
    0x7AECEA9D, 0x06CB, 0x4DC1, {0xBB, 0x1D, 0xBC, 0xB7, 0x50, 0x0C, 0x42, 0x9E}};
// {2BA9F520-E3A9-4B4B-86CB-672C6248234A}
inline constexpr GUID MEDIASUBTYPE_MJPG = {
    0x2BA9F520, 0xE3A9, 0x4B4B, {0x86, 0xCB, 0x67, 0x2C, 0x62, 0x48, 0x23, 0x4A}};
// {E19A7306-D783-49CD-97BA-540F032018A6}
inline constexpr GUID MEDIASUBTYPE_AnalogVideo_NTSC_M = {
    0xE19A7306, 0xD783, 0x49CD, {0x97, 0xBA, 0x54, 0x0F, 0x03, 0x20, 0x18, 0xA6}};
// {EF467009-E3E5-4FD9-ACF5-599198A54652}
inline constexpr GUID FORMAT_VideoInfo = {
    0xEF467009, 0xE3E5, 0x4FD9, {0xAC, 0xF5, 0x59, 0x91, 0x98, 0xA5, 0x46, 0x52}};
// {090E5992-B34F-4A87-9502-8E53DA57F772}
inline constexpr GUID FORMAT_None = {
    0x090E5992, 0xB34F, 0x4A87, {0x95, 0x02, 0x8E, 0x53, 0xDA, 0x57, 0xF7, 0x72}};
// {AB1DC565-8BF7-4AE7-AFDB-E9396EA73325}
inline constexpr GUID FORMAT_AnalogVideo = {
    0xAB1DC565, 0x8BF7, 0x4AE7, {0xAF, 0xDB, 0xE9, 0x39, 0x6E, 0xA7, 0x33, 0x25}};
// {8A841921-1442-463E-8778-BB11984F951B}
inline constexpr GUID CLSID_CaptureFilterPropertyPage = {
    0x8A841921, 0x1442, 0x463E, {0x87, 0x78, 0xBB, 0x11, 0x98, 0x4F, 0x95, 0x1B}};
// {95FE5756-1680-43E3-BA0D-755AA6BFB933}
inline constexpr GUID CLSID_StreamFormatPropertyPage = {
    0x95FE5756, 0x1680, 0x43E3, {0xBA, 0x0D, 0x75, 0x5A, 0xA6, 0xBF, 0xB9, 0x33}};
// {F4BBFF86-C2AB-4A0E-98A6-CA52EBC97404}
inline constexpr GUID CLSID_CrossbarPropertyPage = {
    0xF4BBFF86, 0xC2AB, 0x4A0E, {0x98, 0xA6, 0xCA, 0x52, 0xEB, 0xC9, 0x74, 0x04}};
// {1F08E27B-0CE8-46BC-9432-BE6365EBD79B}
inline constexpr GUID CLSID_VideoProcAmpPropertyPage = {
    0x1F08E27B, 0x0CE8, 0x46BC, {0x94, 0x32, 0xBE, 0x63, 0x65, 0xEB, 0xD7, 0x9B}};

// The null GUID: a wildcard in media types and FindInterface categories.
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---------------------------------------------------------------------------------------------
// Result codes.

// The one value the capture code compares against literally.
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217);
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80041E01);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80041E02);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80041E03);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80041E04);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x80041E05);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x80041E06);
constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80041E07);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80041E08);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80041E09);
constexpr HRESULT VFW_E_DUPLICATE_NAME = static_cast<HRESULT>(0x80041E0A);
constexpr HRESULT VFW_E_INVALID_DIRECTION = static_cast<HRESULT>(0x80041E0B);
constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = static_cast<HRESULT>(0x80041E0C);
constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = static_cast<HRESULT>(0x80041E0D);
constexpr HRESULT VFW_E_BUFFER_NOT_SET = static_cast<HRESULT>(0x80041E0E);
// The device disappeared (unplugged, or its description removed) while the graph ran.
constexpr HRESULT VFW_E_DEVICE_LOST = static_cast<HRESULT>(0x80041E0F);
constexpr HRESULT VFW_E_PROP_SET_UNSUPPORTED = static_cast<HRESULT>(0x80041E10);
constexpr HRESULT VFW_E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80041E11);
// Run or Pause finished the transition only partly.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = static_cast<HRESULT>(0x00041E01);
// FindPin with PIN_CATEGORY_PREVIEW found only a capture pin.
constexpr HRESULT VFW_S_NOPREVIEWPIN = static_cast<HRESULT>(0x00041E02);
constexpr HRESULT VFW_S_PARTIAL_RENDER = static_cast<HRESULT>(0x00041E03);

// ---------------------------------------------------------------------------------------------
// Plain types and constants.

using REFERENCE_TIME = LONGLONG;  // units of 100 ns
using DWORDLONG = ULONGLONG;
using OAFilterState = LONG;

enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

constexpr ULONG MAX_PIN_NAME = 128;
constexpr ULONG MAX_FILTER_NAME = 128;

// Physical connector types of crossbar pins.
enum PhysicalConnectorType : int32_t {
    PhysConn_Video_Tuner = 1,
    PhysConn_Video_Composite = 2,
    PhysConn_Video_SVideo = 3,
    PhysConn_Video_RGB = 4,
    PhysConn_Video_YRYBY = 5,
    PhysConn_Video_SerialDigital = 6,
    PhysConn_Video_ParallelDigital = 7,
    PhysConn_Video_SCSI = 8,
    PhysConn_Video_AUX = 9,
    PhysConn_Video_1394 = 10,
    PhysConn_Video_USB = 11,
    PhysConn_Video_VideoDecoder = 12,
    PhysConn_Video_VideoEncoder = 13,
    PhysConn_Audio_Tuner = 0x1000,
    PhysConn_Audio_Line = 0x1001,
    PhysConn_Audio_Mic = 0x1002,
    PhysConn_Audio_AESDigital = 0x1003,
    PhysConn_Audio_SPDIFDigital = 0x1004,
    PhysConn_Audio_SCSI = 0x1005,
    PhysConn_Audio_AUX = 0x1006,
    PhysConn_Audio_1394 = 0x1007,
    PhysConn_Audio_USB = 0x1008,
    PhysConn_Audio_AudioDecoder = 0x1009,
};

// Dialogs of legacy capture drivers (IAMVfwCaptureDialogs).
enum VfwCaptureDialogs : int32_t {
    VfwCaptureDialog_Source = 0x01,
    VfwCaptureDialog_Format = 0x02,
    VfwCaptureDialog_Display = 0x04,
};

// Property ids of AMPROPSETID_Pin.
constexpr DWORD AMPROPERTY_PIN_CATEGORY = 0;
constexpr DWORD AMPROPERTY_PIN_MEDIUM = 1;
// QuerySupported flags of IKsPropertySet.
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

// CreateClassEnumerator flags (accepted and ignored: every device is listed).
constexpr DWORD CDEF_DEVMON_CMGR_DEVICE = 0x2;

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown *pUnk;
    ULONG cbFormat;
    BYTE *pbFormat;  // CoTaskMemAlloc'ed; a VIDEOINFOHEADER for FORMAT_VideoInfo
};

// A rectangle of a video format (the same layout as a window rectangle).
struct VIDEO_RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct VIDEOINFOHEADER {
    VIDEO_RECT rcSource;
    VIDEO_RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER layout");

struct VIDEO_SIZE {
    LONG cx;
    LONG cy;
};

struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;  // the format type
    ULONG VideoStandard;
    VIDEO_SIZE InputSize;
    VIDEO_SIZE MinCroppingSize;
    VIDEO_SIZE MaxCroppingSize;
    INT CropGranularityX;
    INT CropGranularityY;
    INT CropAlignX;
    INT CropAlignY;
    VIDEO_SIZE MinOutputSize;
    VIDEO_SIZE MaxOutputSize;
    INT OutputGranularityX;
    INT OutputGranularityY;
    INT StretchTapsX;
    INT StretchTapsY;
    INT ShrinkTapsX;
    INT ShrinkTapsY;
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};

// A counted array of property page class ids; pElems is freed with CoTaskMemFree.
struct CAUUID {
    ULONG cElems;
    GUID *pElems;
};

struct IFilterGraph;
struct IBaseFilter;
struct IPin;
struct IMoniker;
struct IEnumMoniker;
struct IStream;
struct IRunningObjectTable;
struct IReferenceClock;
struct IErrorLog;
struct IEnumMediaTypes;
struct IFileSinkFilter;
struct IAMCopyCaptureFileProgress;
struct ITypeInfo;

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph *pGraph;  // counted: the caller releases it when not null
};

struct PIN_INFO {
    IBaseFilter *pFilter;  // counted: the caller releases it
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

// The value a property bag reads. The bag holds texts and 32-bit numbers; a text is allocated by
// the bag and freed with MediaVariantClear.
struct MediaVariant {
    static constexpr WORD kEmpty = 0;
    static constexpr WORD kInt32 = 3;
    static constexpr WORD kString = 8;
    WORD vt;
    LONG lVal;
    WCHAR *bstrVal;
};
void MediaVariantInit(MediaVariant *value);
void MediaVariantClear(MediaVariant *value);

// ---------------------------------------------------------------------------------------------
// Memory shared with the caller.

// Blocks handed across interfaces (format blocks, page lists, pin ids) are task memory
// (CoTaskMemAlloc / CoTaskMemFree of the COM layer).

// Frees the format block and the pUnk of a media type, not the structure.
void FreeMediaType(AM_MEDIA_TYPE &type);
// Frees a media type returned by GetFormat or GetStreamCaps, structure included.
void DeleteMediaType(AM_MEDIA_TYPE *type);
// Deep copy (format block duplicated, pUnk counted).
HRESULT CopyMediaType(AM_MEDIA_TYPE *target, const AM_MEDIA_TYPE *source);

// ---------------------------------------------------------------------------------------------
// Monikers and device enumeration.

// The layer's bind context carries no options; it exists so that callers pass one.
struct IBindCtx : public IUnknown {};

struct IPersist : public IUnknown {
    virtual HRESULT GetClassID(CLSID *classId) = 0;
};

struct IPersistStream : public IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream *stream) = 0;
    virtual HRESULT Save(IStream *stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULONGLONG *size) = 0;
};

struct IMoniker : public IPersistStream {
    // IID_IBaseFilter gives a new capture filter of the device.
    virtual HRESULT BindToObject(IBindCtx *context, IMoniker *left, REFIID iid, void **object) = 0;
    // IID_IPropertyBag gives the device's properties ("FriendlyName", "DevicePath").
    virtual HRESULT BindToStorage(IBindCtx *context, IMoniker *left, REFIID iid, void **object) = 0;
    virtual HRESULT Reduce(IBindCtx *context, DWORD howFar, IMoniker **toLeft,
                           IMoniker **reduced) = 0;
    virtual HRESULT ComposeWith(IMoniker *right, BOOL onlyIfNotGeneric, IMoniker **composite) = 0;
    virtual HRESULT Enum(BOOL forward, IEnumMoniker **enumerator) = 0;
    // S_OK when the other moniker names the same device.
    virtual HRESULT IsEqual(IMoniker *other) = 0;
    virtual HRESULT Hash(DWORD *hash) = 0;
    virtual HRESULT IsRunning(IBindCtx *context, IMoniker *left, IMoniker *newlyRunning) = 0;
    virtual HRESULT GetTimeOfLastChange(IBindCtx *context, IMoniker *left, FILETIME *time) = 0;
    virtual HRESULT Inverse(IMoniker **inverse) = 0;
    virtual HRESULT CommonPrefixWith(IMoniker *other, IMoniker **prefix) = 0;
    virtual HRESULT RelativePathTo(IMoniker *other, IMoniker **relative) = 0;
    // The stable display name, CoTaskMemAlloc'ed.
    virtual HRESULT GetDisplayName(IBindCtx *context, IMoniker *left, LPWSTR *displayName) = 0;
    virtual HRESULT ParseDisplayName(IBindCtx *context, IMoniker *left, LPWSTR displayName,
                                     ULONG *eaten, IMoniker **result) = 0;
    virtual HRESULT IsSystemMoniker(DWORD *kind) = 0;
};

struct IEnumMoniker : public IUnknown {
    virtual HRESULT Next(ULONG count, IMoniker **monikers, ULONG *fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMoniker **copy) = 0;
};

struct IPropertyBag : public IUnknown {
    // A missing property gives E_INVALIDARG and leaves the value empty.
    virtual HRESULT Read(LPCWSTR name, MediaVariant *value, IErrorLog *log) = 0;
    virtual HRESULT Write(LPCWSTR name, MediaVariant *value) = 0;
};

struct ICreateDevEnum : public IUnknown {
    // S_FALSE with a null enumerator when the category has no device.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker **enumerator,
                                          DWORD flags) = 0;
};

HRESULT CreateBindCtx(DWORD reserved, IBindCtx **context);
// Parses a display name given out by GetDisplayName back into a moniker of that device. The
// device need not be present: binding then fails.
HRESULT MkParseDisplayName(IBindCtx *context, LPCWSTR displayName, ULONG *eaten,
                           IMoniker **moniker);

// ---------------------------------------------------------------------------------------------
// Filters and pins.

struct IMediaFilter : public IPersist {
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Run(REFERENCE_TIME start) = 0;
    virtual HRESULT GetState(DWORD milliseconds, FILTER_STATE *state) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock *clock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock **clock) = 0;
};

struct IEnumPins : public IUnknown {
    virtual HRESULT Next(ULONG count, IPin **pins, ULONG *fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins **copy) = 0;
};

struct IBaseFilter : public IMediaFilter {
    virtual HRESULT EnumPins(IEnumPins **pins) = 0;
    virtual HRESULT FindPin(LPCWSTR id, IPin **pin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO *info) = 0;
    // Called by the graph manager; the graph is not counted by the filter.
    virtual HRESULT JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) = 0;
    virtual HRESULT QueryVendorInfo(LPWSTR *vendorInfo) = 0;
};

struct IEnumMediaTypes : public IUnknown {
    virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes **copy) = 0;
};

struct IPin : public IUnknown {
    virtual HRESULT Connect(IPin *receivePin, const AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin **pin) = 0;
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO *info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION *direction) = 0;
    virtual HRESULT QueryId(LPWSTR *id) = 0;
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes **types) = 0;
    virtual HRESULT QueryInternalConnections(IPin **pins, ULONG *count) = 0;
    virtual HRESULT EndOfStream() = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
};

// Offered by pins: AMPROPSETID_Pin / AMPROPERTY_PIN_CATEGORY reads the pin's category GUID.
struct IKsPropertySet : public IUnknown {
    virtual HRESULT Set(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                        LPVOID propertyData, DWORD dataLength) = 0;
    virtual HRESULT Get(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                        LPVOID propertyData, DWORD dataLength, DWORD *returned) = 0;
    virtual HRESULT QuerySupported(REFGUID propertySet, DWORD id, DWORD *typeSupport) = 0;
};

// ---------------------------------------------------------------------------------------------
// The filter graph manager and the capture graph builder.

struct IEnumFilters : public IUnknown {
    virtual HRESULT Next(ULONG count, IBaseFilter **filters, ULONG *fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters **copy) = 0;
};

struct IFilterGraph : public IUnknown {
    // A null or empty name gets a generated one; a name in use gets a number appended.
    virtual HRESULT AddFilter(IBaseFilter *filter, LPCWSTR name) = 0;
    // Disconnects the filter's pins first.
    virtual HRESULT RemoveFilter(IBaseFilter *filter) = 0;
    // Downstream filters before the filters that feed them; among unrelated filters the most
    // recently added first.
    virtual HRESULT EnumFilters(IEnumFilters **filters) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter **filter) = 0;
    virtual HRESULT ConnectDirect(IPin *output, IPin *input, const AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT Reconnect(IPin *pin) = 0;
    // Disconnects one end only, as the system's graph manager does.
    virtual HRESULT Disconnect(IPin *pin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : public IFilterGraph {
    // Intelligent connect: direct when the input accepts the output's type, otherwise through a
    // format converter that the graph adds (to RGB24 of the same size).
    virtual HRESULT Connect(IPin *output, IPin *input) = 0;
    virtual HRESULT Render(IPin *output) = 0;
    virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
    virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter **filter) = 0;
    virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ShouldOperationContinue() = 0;
};

struct ICaptureGraphBuilder2 : public IUnknown {
    virtual HRESULT SetFiltergraph(IGraphBuilder *graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder **graph) = 0;
    virtual HRESULT SetOutputFileName(const GUID *type, LPCWSTR file, IBaseFilter **multiplexer,
                                      IFileSinkFilter **sink) = 0;
    // category: a pin category (the pin of that category and media type, its filter and what
    // is downstream and upstream of it are searched), LOOK_UPSTREAM_ONLY or
    // LOOK_DOWNSTREAM_ONLY (only filters connected upstream or downstream of the filter), or
    // null (the filter, then downstream, then upstream).
    virtual HRESULT FindInterface(const GUID *category, const GUID *type, IBaseFilter *filter,
                                  REFIID iid, void **object) = 0;
    virtual HRESULT RenderStream(const GUID *category, const GUID *type, IUnknown *source,
                                 IBaseFilter *compressor, IBaseFilter *renderer) = 0;
    virtual HRESULT ControlStream(const GUID *category, const GUID *type, IBaseFilter *filter,
                                  REFERENCE_TIME *start, REFERENCE_TIME *stop, WORD startCookie,
                                  WORD stopCookie) = 0;
    virtual HRESULT AllocCapFile(LPCWSTR file, DWORDLONG size) = 0;
    virtual HRESULT CopyCaptureFile(LPWSTR oldFile, LPWSTR newFile, int allowEscAbort,
                                    IAMCopyCaptureFileProgress *callback) = 0;
    virtual HRESULT FindPin(IUnknown *source, PIN_DIRECTION direction, const GUID *category,
                            const GUID *type, BOOL unconnected, int index, IPin **pin) = 0;
};

// The automation slots (3 to 6) are present for the slot order; they answer E_NOTIMPL.
struct IMediaControl : public IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT *count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, DWORD locale, ITypeInfo **info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPWSTR *names, UINT count, DWORD locale,
                                  LONG *dispIds) = 0;
    virtual HRESULT Invoke(LONG dispId, REFIID iid, DWORD locale, WORD flags, void *params,
                           void *result, void *exceptionInfo, UINT *argumentError) = 0;
    // Starts the graph's streaming thread.
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    // Joins the streaming thread: no frame is delivered after Stop returns.
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG milliseconds, OAFilterState *state) = 0;
    virtual HRESULT RenderFile(LPWSTR file) = 0;
    virtual HRESULT AddSourceFilter(LPWSTR file, IUnknown **filterInfo) = 0;
    virtual HRESULT get_FilterCollection(IUnknown **collection) = 0;
    virtual HRESULT get_RegFilterCollection(IUnknown **collection) = 0;
    virtual HRESULT StopWhenReady() = 0;
};

// ---------------------------------------------------------------------------------------------
// Device control interfaces.

// Offered by a capture pin. Format blocks returned are freed with DeleteMediaType.
struct IAMStreamConfig : public IUnknown {
    // Fails (VFW_E_INVALIDMEDIATYPE) for a size or type the device refuses.
    virtual HRESULT SetFormat(AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE **type) = 0;
    virtual HRESULT GetNumberOfCapabilities(int *count, int *size) = 0;
    // caps points at a VIDEO_STREAM_CONFIG_CAPS.
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE **type, BYTE *caps) = 0;
};

struct IAMVideoCompression : public IUnknown {
    virtual HRESULT put_KeyFrameRate(LONG rate) = 0;
    virtual HRESULT get_KeyFrameRate(LONG *rate) = 0;
    virtual HRESULT put_PFramesPerKeyFrame(LONG frames) = 0;
    virtual HRESULT get_PFramesPerKeyFrame(LONG *frames) = 0;
    virtual HRESULT put_Quality(double quality) = 0;
    virtual HRESULT get_Quality(double *quality) = 0;
    virtual HRESULT put_WindowSize(DWORDLONG size) = 0;
    virtual HRESULT get_WindowSize(DWORDLONG *size) = 0;
    // Buffer sizes are in bytes; every output may be null.
    virtual HRESULT GetInfo(LPWSTR version, int *versionBytes, LPWSTR description,
                            int *descriptionBytes, LONG *defaultKeyFrameRate,
                            LONG *defaultPFramesPerKey, double *defaultQuality,
                            LONG *capabilities) = 0;
    virtual HRESULT OverrideKeyFrame(LONG frame) = 0;
    virtual HRESULT OverrideFrameSize(LONG frame, LONG size) = 0;
};

struct IAMVfwCaptureDialogs : public IUnknown {
    // S_OK when the driver has that dialog, S_FALSE when not.
    virtual HRESULT HasDialog(int dialog) = 0;
    // Runs the dialog through the dialog presenter; VFW_E_CANNOT_CONNECT when a new format
    // could not be connected downstream.
    virtual HRESULT ShowDialog(int dialog, HWND owner) = 0;
    virtual HRESULT SendDriverMessage(int dialog, int message, LONG data1, LONG data2) = 0;
};

struct IAMCrossbar : public IUnknown {
    virtual HRESULT get_PinCounts(LONG *outputs, LONG *inputs) = 0;
    virtual HRESULT CanRoute(LONG output, LONG input) = 0;
    virtual HRESULT Route(LONG output, LONG input) = 0;
    virtual HRESULT get_IsRoutedTo(LONG output, LONG *input) = 0;
    // related: the index of the audio pin belonging to a video pin (or the reverse), -1 if none.
    virtual HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG *related,
                                        LONG *physicalType) = 0;
};

// The device's own picture controls (brightness, contrast, white balance, power-line
// frequency...), offered by a capture filter whose device has any. Values act on the device at
// once. Our own interface: the capture filter's property page uses it.
// {5D0C7A3E-94B1-4F27-A8E6-3C1B2D9F0E47}
inline constexpr GUID IID_IAMDeviceControls = {
    0x5D0C7A3E, 0x94B1, 0x4F27, {0xA8, 0xE6, 0x3C, 0x1B, 0x2D, 0x9F, 0x0E, 0x47}};

enum DeviceControlKind : LONG {
    DeviceControl_Integer = 1,  // a value from minimum to maximum in steps
    DeviceControl_Boolean = 2,  // 0 or 1
    DeviceControl_Menu = 3,     // one of the named items between minimum and maximum
};

struct DeviceControlInfo {
    DWORD id;  // the device's own id (the V4L2 control id)
    char name[32];
    LONG kind;
    LONG minimum;
    LONG maximum;
    LONG step;
    LONG defaultValue;
};

struct IAMDeviceControls : public IUnknown {
    virtual HRESULT GetControlCount(LONG *count) = 0;
    virtual HRESULT GetControlInfo(LONG index, DeviceControlInfo *info) = 0;
    // The name of a menu item; S_FALSE when the value is no item of that menu.
    virtual HRESULT GetMenuItemName(DWORD id, LONG value, LPSTR name, DWORD size) = 0;
    // A failure puts the device's answer ("Device or resource busy") into answer.
    virtual HRESULT GetControl(DWORD id, LONG *value, LPSTR answer, DWORD answerSize) = 0;
    virtual HRESULT SetControl(DWORD id, LONG value, LPSTR answer, DWORD answerSize) = 0;
};

struct ISpecifyPropertyPages : public IUnknown {
    // pages->pElems is freed with CoTaskMemFree.
    virtual HRESULT GetPages(CAUUID *pages) = 0;
};

// ---------------------------------------------------------------------------------------------
// Samples and the Sample Grabber.

struct IMediaSample : public IUnknown {
    virtual HRESULT GetPointer(BYTE **buffer) = 0;
    virtual LONG GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) = 0;
    virtual HRESULT SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL isSyncPoint) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL isPreroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG length) = 0;
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE **type) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL isDiscontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG *start, LONGLONG *end) = 0;
    virtual HRESULT SetMediaTime(LONGLONG *start, LONGLONG *end) = 0;
};

struct ISampleGrabber : public IUnknown {
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    // The grabber's input accepts only types matching this one (GUID_NULL fields match all).
    // The grabber takes 24-bit RGB only: another subtype gives VFW_E_TYPE_NOT_ACCEPTED.
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE *type) = 0;
    virtual HRESULT SetBufferSamples(BOOL bufferThem) = 0;
    virtual HRESULT GetCurrentBuffer(LONG *size, LONG *buffer) = 0;
    virtual HRESULT GetCurrentSample(IMediaSample **sample) = 0;
    // which = 0: SampleCB with an IMediaSample; 1: BufferCB with the frame bytes.
    virtual HRESULT SetCallback(ISampleGrabberCB *callback, LONG which) = 0;
};

// ---------------------------------------------------------------------------------------------
// Creation, dialogs, diagnostics.

// Creates a built-in class of the layer (CLSID_SystemDeviceEnum, CLSID_FilterGraph,
// CLSID_CaptureGraphBuilder2, CLSID_SmartTee, CLSID_SampleGrabber, CLSID_NullRenderer,
// CLSID_VideoRenderer, CLSID_VideoFormatConverter). REGDB_E_CLASSNOTREG for any other class.
HRESULT MediaCreateInstance(REFCLSID classId, REFIID iid, void **object);
bool MediaIsBuiltInClass(REFCLSID classId);
// Makes CoCreateInstance create the built-in classes (done once when the layer is linked in;
// calling it again has no effect).
void MediaRegisterBuiltInClasses();

// Shows the dialogs that devices offer. Set by the user interface; while none is set, a device
// records the request and answers as its driver would without a user (see docs/media.md).
// Called on the thread that asked for the dialog; the call returns when the dialog is closed.
class DialogPresenter {
public:
    // A property frame over the objects with the given pages (OleCreatePropertyFrame).
    virtual HRESULT ShowPropertyFrame(HWND owner, UINT x, UINT y, LPCWSTR caption,
                                      IUnknown *const *objects, ULONG objectCount,
                                      const CLSID *pages, ULONG pageCount) = 0;
    // A legacy driver dialog (VfwCaptureDialog_*) of a capture filter. S_OK when the user
    // accepted it; the presenter changes the device through the filter's IAMStreamConfig pin.
    virtual HRESULT ShowDriverDialog(HWND owner, int dialog, IBaseFilter *filter) = 0;

protected:
    ~DialogPresenter() = default;
};

// Installs the presenter (null removes it); returns the previous one. The presenter must
// outlive its installation.
DialogPresenter *MediaSetDialogPresenter(DialogPresenter *presenter);

// The property frame the capture code opens for a filter's or pin's pages.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, LPCWSTR caption, ULONG objectCount,
                               IUnknown **objects, ULONG pageCount, const CLSID *pages,
                               DWORD locale, DWORD reserved, LPVOID reserved2);

// Called once on the streaming thread when a device's stream ends on its own (the device
// vanished or failed) while the graph runs. The graph stays "running" until Stop.
using MediaStreamEndHook =
    std::function<void(IFilterGraph *graph, HRESULT reason, LPCWSTR deviceName)>;
void MediaSetStreamEndHook(MediaStreamEndHook hook);

// Called for a problem of a device that is worth the error log but ends nothing on its own (an
// ioctl refused, a frame size of 0, a camera format that cannot be converted), with the device's
// friendly name and an English text. Any thread. Without a hook the line goes to standard error.
using MediaDeviceErrorHook = std::function<void(LPCWSTR deviceName, const char *text)>;
void MediaSetDeviceErrorHook(MediaDeviceErrorHook hook);

// Called on a graph's streaming thread when a running source cannot deliver (a clip that cannot
// be read, a device that stopped answering) and again when it delivers once more, once per
// failure episode each: `failing` tells which. `text` is an English line ("source /x/a.y4m:
// not a Y4M stream"); no frame is delivered while a source fails. Without a hook the line goes
// to standard error.
using MediaSourceProblemHook =
    std::function<void(IFilterGraph *graph, LPCWSTR deviceName, bool failing, const char *text)>;
void MediaSetSourceProblemHook(MediaSourceProblemHook hook);

// How long a graph's Stop waits for its streaming thread (5 s unless set). A thread that does
// not end in time is reported through the source-problem hook and left behind, holding the
// graph's filters; the graph's Run answers E_UNEXPECTED until that thread has ended. Returns
// the previous limit.
std::chrono::milliseconds MediaSetStreamStopLimit(std::chrono::milliseconds limit);

// Number of live objects of the layer (graphs, filters, monikers, enumerators, samples...).
// 0 once every reference handed out has been released and every graph has stopped.
LONG MediaLiveObjectCount();

}  // namespace tovrek::platform::win32
