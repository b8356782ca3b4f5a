// What Apple's Foundation and AppKit declare and GNUstep's headers lack, so
// that the Cocoa backend (mac/CocoaLayer_mac.mm) compiles against GNUstep on
// a machine that is not a Mac. Only scripts/mac-crosscheck.sh force-includes
// this file; a build for Apple never sees it, and it must never declare
// anything GNUstep already has, or the check would test our copy instead of
// the headers. Every declaration is Apple's documented one, character for
// character where GNUstep's headers allow it.
#pragma once

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

// GNUstep declares NSAppleScript with no methods at all. These two are
// Apple's, from the Foundation reference, class NSAppleScript:
//   "Initializing a Script": - initWithSource:
//   "Executing a Script":    - executeAndReturnError:
@interface NSAppleScript (AppleFoundationDeclarations)
- (nullable instancetype)initWithSource:(NSString *)source;
- (nullable NSAppleEventDescriptor *)executeAndReturnError:
    (NSDictionary<NSString *, id> *_Nullable *_Nullable)errorInfo;
@end

// Apple's Foundation reference, class NSAppleScript, "Error Dictionary
// Keys": NSAppleScriptErrorMessage, NSAppleScriptErrorNumber. Foundation
// exports its constants with C linkage (FOUNDATION_EXPORT).
extern "C" NSString *const NSAppleScriptErrorMessage;
extern "C" NSString *const NSAppleScriptErrorNumber;

// GNUstep comes without libdispatch's headers. Apple's Dispatch reference,
// "Dispatch Queue": dispatch_queue_t, dispatch_function_t,
// dispatch_get_main_queue(), dispatch_async_f(). The main queue's own type,
// dispatch_queue_main_t, is a dispatch_queue_t to every caller.
typedef struct dispatch_queue_s *dispatch_queue_t;
typedef void (*dispatch_function_t)(void *_Nullable);
extern "C" dispatch_queue_t dispatch_get_main_queue(void);
extern "C" void dispatch_async_f(dispatch_queue_t queue, void *_Nullable context, dispatch_function_t work);

NS_ASSUME_NONNULL_END
