#pragma once

// Every fixed window, command and timer id of the launcher's windows, in one
// place so that no two uses of one window can meet by accident; tests and
// other windows refer to them by these names. Ids of different windows may
// share a number: each window reads only its own.

namespace cv {

// The sign-in dialog: modal result of the "&Create account" button ("&Sign in"
// ends with wxID_OK, Cancel, Escape or the close box with wxID_CANCEL).
constexpr int kCreateAccountId = 6001;

// The main window's menu commands.
constexpr int kMenuAchievements = 6100;
constexpr int kMenuFriends = 6101;
constexpr int kMenuSignOut = 6102;
constexpr int kMenuLookUpUser = 6103;
constexpr int kMenuAllAccounts = 6104;
constexpr int kMenuApproveEmail = 6105;
constexpr int kMenuResendVerification = 6106;
constexpr int kMenuChangeEmail = 6107;
constexpr int kMenuBan = 6108;
constexpr int kMenuUnban = 6109;
constexpr int kMenuCheckForUpdates = 6110;
// The main window's timers.
constexpr int kNotificationTimerId = 6111;
constexpr int kPlayWatchTimerId = 6112;

// The friends dialog's pop-up menu; inviting into catalogue game i uses
// kFriendMenuInviteFirst + i.
constexpr int kFriendMenuSendMessage = 6300;
constexpr int kFriendMenuAchievements = 6301;
constexpr int kFriendMenuAccept = 6302;
constexpr int kFriendMenuDecline = 6303;
constexpr int kFriendMenuRemove = 6304;
constexpr int kFriendMenuInviteFirst = 6305;

// The playing icon's "&Show launcher" menu item.
constexpr int kShowLauncherId = 6300;

}  // namespace cv
