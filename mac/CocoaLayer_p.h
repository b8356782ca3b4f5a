// The Cocoa messages the macOS services send, one function per message.
//
// The handles are the Cocoa objects themselves: on Apple builds the
// Objective-C++ backend forwards each call to the message of the same name,
// elsewhere the stand-in library answers them. As in Objective-C, a message
// to nil answers nil, zero or nothing. Objects handed out are autoreleased
// unless the message says otherwise (alloc and init).
//
// NSAppleScript and NSCursor belong to the main thread: call them there
// only. The strings, dictionaries and the file manager may be used from any
// thread. The pasteboard is called on the main thread only: it is one
// object per process, which the spreadsheet uses on its main thread, and
// Apple counts it among no thread-safe classes. Of it the library asks only
// the change count, which reads none of its data: reading data
// programmatically alerts the user, renders every promised representation,
// and is the user's business, not ours.
#pragma once

#include <QtGlobal>

Q_FORWARD_DECLARE_OBJC_CLASS(NSAppleScript);
Q_FORWARD_DECLARE_OBJC_CLASS(NSArray);
Q_FORWARD_DECLARE_OBJC_CLASS(NSAutoreleasePool);
Q_FORWARD_DECLARE_OBJC_CLASS(NSCursor);
Q_FORWARD_DECLARE_OBJC_CLASS(NSDictionary);
Q_FORWARD_DECLARE_OBJC_CLASS(NSEnumerator);
Q_FORWARD_DECLARE_OBJC_CLASS(NSError);
Q_FORWARD_DECLARE_OBJC_CLASS(NSFileManager);
Q_FORWARD_DECLARE_OBJC_CLASS(NSNumber);
Q_FORWARD_DECLARE_OBJC_CLASS(NSPasteboard);
Q_FORWARD_DECLARE_OBJC_CLASS(NSString);

namespace cocoa {

// NSUInteger and NSStringEncoding on the 64-bit systems the library runs on.
using UInteger = unsigned long;

inline constexpr UInteger ASCIIStringEncoding = 1;
inline constexpr UInteger UTF8StringEncoding = 4;

// [NSAutoreleasePool new], [pool drain]
NSAutoreleasePool *autoreleasePoolNew();
void autoreleasePoolDrain(NSAutoreleasePool *pool);

// NSString
NSString *stringWithUTF8String(const char *bytes);
NSString *stringWithCharacters(const char16_t *characters, UInteger length);
NSString *stringWithFormat(NSString *format, NSString *argument);
UInteger stringLength(NSString *string);
void stringGetCharacters(NSString *string, char16_t *buffer, UInteger location, UInteger length);
const char *stringCStringUsingEncoding(NSString *string, UInteger encoding);
NSString *stringByDeletingLastPathComponent(NSString *string);

// Dictionary keys: NSAppleScriptErrorMessage, NSAppleScriptErrorNumber,
// NSFileSystemNumber
NSString *appleScriptErrorMessageKey();
NSString *appleScriptErrorNumberKey();
NSString *fileSystemNumberKey();

// [dictionary valueForKey:] where the value is text,
// [dictionary objectForKey:] where it is a number
NSString *dictionaryValueForKey(NSDictionary *dictionary, NSString *key);
NSNumber *dictionaryObjectForKey(NSDictionary *dictionary, NSString *key);

// [number longValue]
qint64 numberLongValue(NSNumber *number);

// [NSAppleScript alloc], [script initWithSource:], [script
// executeAndReturnError:] (its result descriptor is of no use here),
// [script release]
NSAppleScript *appleScriptAlloc();
NSAppleScript *appleScriptInitWithSource(NSAppleScript *script, NSString *source);
void appleScriptExecuteAndReturnError(NSAppleScript *script, NSDictionary **errorInfo);
void appleScriptRelease(NSAppleScript *script);

// NSFileManager
NSFileManager *fileManagerDefaultManager();
NSDictionary *fileManagerAttributesOfFileSystemForPath(NSFileManager *manager, NSString *path,
                                                       NSError **error);
NSArray *fileManagerContentsOfDirectoryAtPath(NSFileManager *manager, NSString *path,
                                              NSError **error);
NSString *fileManagerDisplayNameAtPath(NSFileManager *manager, NSString *path);

// [array objectEnumerator], [enumerator nextObject] over an array of texts
NSEnumerator *arrayObjectEnumerator(NSArray *array);
NSString *enumeratorNextObject(NSEnumerator *enumerator);

// [NSPasteboard generalPasteboard], [pasteboard changeCount]: main thread
NSPasteboard *pasteboardGeneralPasteboard();
qint64 pasteboardChangeCount(NSPasteboard *pasteboard);

// [error localizedDescription]
NSString *errorLocalizedDescription(NSError *error);

// The shared system cursors, and [cursor set]
NSCursor *cursorArrowCursor();
NSCursor *cursorResizeUpDownCursor();
NSCursor *cursorResizeLeftRightCursor();
NSCursor *cursorOpenHandCursor();
NSCursor *cursorClosedHandCursor();
void cursorSet(NSCursor *cursor);

// dispatch_async_f(dispatch_get_main_queue(), context, work): work(context)
// runs later on the main thread, when its run loop gets to it. The main
// queue drains in every common run-loop mode: inside modal panels and menu
// tracking too.
void dispatchAsyncMain(void (*work)(void *), void *context);

// [target performSelectorOnMainThread:withObject:waitUntilDone:NO
// modes:@[NSDefaultRunLoopMode]]: work(context) runs later on the main
// thread, when its run loop is in its default mode; never inside a modal
// panel or menu tracking.
void performOnMainThreadInDefaultMode(void (*work)(void *), void *context);

// [NSThread isMainThread]
bool threadIsMainThread();

// Whether the main run loop is in its default mode, or not running at all
// ([[NSRunLoop mainRunLoop] currentMode] nil or NSDefaultRunLoopMode): a
// modal panel or menu tracking is not. Main thread.
bool mainRunLoopInDefaultMode();

} // namespace cocoa
