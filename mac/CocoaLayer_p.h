// The Cocoa messages the macOS services send, one function per message.
//
// The handles are the Cocoa objects themselves: on Apple builds the
// Objective-C++ backend forwards each call to the message of the same name,
// elsewhere the stand-in library answers them. As in Objective-C, a message
// to nil answers nil, zero or nothing. Objects handed out are autoreleased
// unless the message says otherwise (alloc and init).
//
// NSAppleScript and NSCursor belong to the main thread: call them there
// only. The strings, dictionaries, data and the file manager may be used
// from any thread. The pasteboard and its items may be used from any thread,
// one thread at a time: Apple's thread-safety summary restricts neither to
// the main thread, and counts neither among the thread-safe classes.
#pragma once

#include <QtGlobal>

Q_FORWARD_DECLARE_OBJC_CLASS(NSAppleScript);
Q_FORWARD_DECLARE_OBJC_CLASS(NSArray);
Q_FORWARD_DECLARE_OBJC_CLASS(NSAutoreleasePool);
Q_FORWARD_DECLARE_OBJC_CLASS(NSCursor);
Q_FORWARD_DECLARE_OBJC_CLASS(NSData);
Q_FORWARD_DECLARE_OBJC_CLASS(NSDictionary);
Q_FORWARD_DECLARE_OBJC_CLASS(NSEnumerator);
Q_FORWARD_DECLARE_OBJC_CLASS(NSError);
Q_FORWARD_DECLARE_OBJC_CLASS(NSFileManager);
Q_FORWARD_DECLARE_OBJC_CLASS(NSNumber);
Q_FORWARD_DECLARE_OBJC_CLASS(NSPasteboard);
Q_FORWARD_DECLARE_OBJC_CLASS(NSPasteboardItem);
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

// [array count], [array objectAtIndex:] over an array of pasteboard items,
// [NSArray arrayWithObjects:count:] of pasteboard items
UInteger arrayCount(NSArray *array);
NSPasteboardItem *arrayPasteboardItemAtIndex(NSArray *array, UInteger index);
NSArray *arrayWithPasteboardItems(NSPasteboardItem *const *items, UInteger count);

// [NSData dataWithBytes:length:], [data bytes], [data length]
NSData *dataWithBytesLength(const void *bytes, UInteger length);
const void *dataBytes(NSData *data);
UInteger dataLength(NSData *data);

// [NSPasteboard generalPasteboard], [pasteboard changeCount],
// [pasteboard pasteboardItems], [pasteboard clearContents] (answers the
// new change count), [pasteboard writeObjects:] with pasteboard items
NSPasteboard *pasteboardGeneralPasteboard();
qint64 pasteboardChangeCount(NSPasteboard *pasteboard);
NSArray *pasteboardPasteboardItems(NSPasteboard *pasteboard);
qint64 pasteboardClearContents(NSPasteboard *pasteboard);
bool pasteboardWriteObjects(NSPasteboard *pasteboard, NSArray *items);

// [NSPasteboardItem new] (the caller owns it), [item types] (an array of
// texts), [item dataForType:], [item setData:forType:], [item release]
NSPasteboardItem *pasteboardItemNew();
NSArray *pasteboardItemTypes(NSPasteboardItem *item);
NSData *pasteboardItemDataForType(NSPasteboardItem *item, NSString *type);
bool pasteboardItemSetDataForType(NSPasteboardItem *item, NSData *data, NSString *type);
void pasteboardItemRelease(NSPasteboardItem *item);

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
// runs later on the main thread, when its run loop gets to it.
void dispatchAsyncMain(void (*work)(void *), void *context);

// [NSThread isMainThread]
bool threadIsMainThread();

} // namespace cocoa
