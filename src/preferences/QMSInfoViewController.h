#pragma once
// The Info tab: the application's version, its copyright and web addresses, a legal notice, the
// acknowledgements (this project's history and the libraries it is built on), the website as a
// QR code that grows into a large centred preview while the pointer rests on it, and a button
// that opens the issue-report page in the browser. Laid out by hand from the page's size.
//
// The preview stays up to 30 s after the pointer left the code (coming back keeps it), and any
// click in the window, or leaving the tab, closes it at once.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/NotificationCenter.h"
#include "preferences/QMSInfoViews.h"

inline constexpr const char *QMSWebsiteAddress = "https://tallowgate.quillmoor.net";
inline constexpr const char *QMSPrivacyPolicyAddress = "https://tallowgate.quillmoor.net/privacy";
inline constexpr const char *QMSIssueReportAddress = "https://github.com/quillmoor/tallowgate/issues/new";

// One entry of the acknowledgements.
struct OpenSourceNotice {
    std::string name, notice;
};
// The acknowledgements in order: two on the project's history, then the libraries it links.
const std::vector<OpenSourceNotice> &QMSOpenSourceNotices();

class QMSInfoViewController : public appkit::ViewController {
public:
    // Side of the QR code, and the hide delay after the pointer left it.
    static constexpr double kQRSide = 132, kPreviewHideDelay = 30;
    static constexpr double kShowDuration = 0.2, kHideDuration = 0.14;

    static std::shared_ptr<QMSInfoViewController> make() { return std::make_shared<QMSInfoViewController>(); }
    ~QMSInfoViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayout() override { layoutInformationSections(); }
    void viewDidAppear() override;
    void viewWillDisappear() override;

    // Opens the issue-report page in the user's browser (both issue buttons).
    void openGitHubIssues();
    void websiteQRWindowResigned();
    void dismissWebsiteQRPreview();
    void setWebsiteQRHovered(bool hovered);
    void animateWebsiteQRHovered(bool hovered, std::uint64_t revision);
    void refreshLocalizedContent();
    void configureSecurityNotice();
    void configureOpenSourceNotices();
    void layoutInformationSections();
    void refreshOpenSourceNotices();

    // The side of the enlarged code on a page of size: max(132, min(420, smaller side - 80)).
    static double previewSide(appkit::Size pageSize);

    std::shared_ptr<appkit::TextField> copyrightTextField, versionTextField;
    std::shared_ptr<appkit::TextField> securityTitleLabel, securityDescriptionLabel;
    std::shared_ptr<appkit::TextField> openSourceTitleLabel, openSourceDescriptionLabel;
    std::shared_ptr<QMSInfoPanelView> openSourcePanel;
    std::shared_ptr<appkit::ScrollView> openSourceScrollView;
    std::shared_ptr<appkit::TextView> openSourceTextView;
    std::shared_ptr<QMSWebsiteQRHoverImageView> websiteQRCodeView;
    std::shared_ptr<appkit::Button> githubIssuesButton, githubIssuesLabelButton;
    std::shared_ptr<QMSWebsiteQRPreviewView> websiteQRPreview;
    std::shared_ptr<appkit::ImageView> websiteQRPreviewImage;
    std::uint64_t websiteQRPreviewRevision = 0;
    std::optional<int> websiteQRClickMonitor;

private:
    void removeClickMonitor();
    // The text view's height: its text's plus 16, at least the scroll view's visible height.
    void fitOpenSourceTextViewHeight();
    foundation::ObserverToken resignKeyObserver_;
};
