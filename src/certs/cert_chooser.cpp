/*
 * Builds the request for one of two certificate chooser dialogs from a resource template, shows it
 * through the platform context's user interface, and turns the answer into an index. CertChooser
 * reads issuer and subject from a flat list of three items per candidate, and answers with the
 * index of the chosen candidate's third item. LegacyCertChooser pairs two name lists and answers
 * with the entry index itself. In both, chosenIndex reads what the last run left, and it stays -1
 * on any failure or Cancel.
 */
#include "certs/cert_chooser.h"

#include <algorithm>

#include "control/state/boundary.h"
#include "platform/context/context.h"
#include "resources/resources.h"

namespace qm {

namespace {

constexpr std::string_view EDIT_TEXT = "请选择证书";
constexpr std::string_view ISSUER_PREFIX = "签发者：";
// A space, a full-width comma, then "主题：" with a full-width colon.
constexpr std::string_view SUBJECT_SEPARATOR = " ，主题：";
// The first generation's entries use an ASCII comma.
constexpr std::string_view LEGACY_SUBJECT_SEPARATOR = ", 主题：";
constexpr std::string_view CAPTION_LEGACY_ENCRYPT = "选择用于加密的对方证书";
constexpr std::string_view CAPTION_LEGACY_SIGN = "选择用于签名的本人证书";

}  // namespace

CertChooser::CertChooser(int32_t candidateCount, const NodeList* candidates, std::optional<std::string> prompt,
                         std::vector<ui::CertificateDetails> details)
    : candidateCount_(candidateCount),
      candidates_(candidates),
      prompt_(std::move(prompt)),
      details_(std::move(details)) {}

void CertChooser::run() {
    // Reset first, so a missing template, Cancel or an out-of-range answer all leave -1.
    chosenIndex_ = -1;
    const resources::DialogTemplate* dialog = resources::dialogTemplate(resources::IDD_CERT_CHOOSER);
    if (!dialog) return;

    ui::ChooserRequest request;
    request.dialogId = dialog->id;
    // The caller's prompt replaces the template's caption; either one goes through ansiFromUtf8.
    request.caption = ansiFromUtf8(prompt_ ? std::string_view(*prompt_) : dialog->caption);
    request.edit = ansiFromUtf8(EDIT_TEXT);
    // The width starts from the edit text and grows to the widest entry.
    int width = ui::measureText(request.edit);

    // The list is filled only when it holds exactly three items for every
    // candidate; otherwise the drop-down stays empty and unsized.
    const bool complete = candidates_ && candidateCount_ >= 0 &&
                          static_cast<int64_t>(candidates_->count()) == 3 * static_cast<int64_t>(candidateCount_);
    // The product is taken in 64 bits, so 3 × a large count cannot overflow before the comparison.
    if (complete) {
        const std::string prefix = ansiFromUtf8(ISSUER_PREFIX);
        const std::string separator = ansiFromUtf8(SUBJECT_SEPARATOR);
        for (int32_t k = 0; k < candidateCount_; ++k) {
            std::string_view subject;
            std::string_view issuer;
            // For candidate k, items 3k and 3k+1 are read. With 2 candidates and 6 items, k = 1
            // reads items 3 and 4.
            candidates_->item(3 * k, subject);
            candidates_->item(3 * k + 1, issuer);
            std::string entry = prefix;
            entry.append(issuer).append(separator).append(subject);
            width = std::max(width, ui::measureText(entry));
            request.entries.push_back(std::move(entry));
        }
        request.width = width;
        // Details are attached only when there is exactly one per entry; otherwise the dialog gets
        // none.
        if (details_.size() == request.entries.size()) request.details = details_;
    }

    const ui::ChooserAnswer answer = platform::context().ui().chooseCertificate(request);
    if (!answer.ok) return;
    // OK with nothing selected: 3 × -1 + 2 = -1.
    if (answer.index < -1 || answer.index >= static_cast<int>(request.entries.size())) return;
    // Example: choosing the second entry (index 1) gives 3 × 1 + 2 = 5, the third item of
    // candidate 1.
    chosenIndex_ = 3 * answer.index + 2;
}

LegacyCertChooser::LegacyCertChooser(int32_t purpose, const std::vector<std::string>* subjectNames,
                                     const std::vector<std::string>* issuerNames,
                                     std::vector<ui::CertificateDetails> details)
    : purpose_(purpose), subjectNames_(subjectNames), issuerNames_(issuerNames), details_(std::move(details)) {}

void LegacyCertChooser::run() {
    chosenIndex_ = -1;
    const resources::DialogTemplate* dialog = resources::dialogTemplate(resources::IDD_LEGACY_CHOOSER);
    if (!dialog) return;

    ui::ChooserRequest request;
    request.dialogId = dialog->id;
    request.caption = ansiFromUtf8(purpose_ != 0 ? CAPTION_LEGACY_ENCRYPT : CAPTION_LEGACY_SIGN);
    int width = 0;
    // The edit text is shown only when choosing one's own certificate for signing; for encryption
    // the width starts at zero.
    if (purpose_ == 0) {
        request.edit = ansiFromUtf8(EDIT_TEXT);
        width = ui::measureText(request.edit);
    }
    const std::string prefix = ansiFromUtf8(ISSUER_PREFIX);
    const std::string separator = ansiFromUtf8(LEGACY_SUBJECT_SEPARATOR);
    // Without either list there are no entries, and lists of unequal length are cut to the
    // shorter.
    const size_t count =
        subjectNames_ && issuerNames_ ? std::min(subjectNames_->size(), issuerNames_->size()) : size_t{0};
    for (size_t i = 0; i < count; ++i) {
        std::string entry = prefix + (*issuerNames_)[i] + separator + (*subjectNames_)[i];
        width = std::max(width, ui::measureText(entry));
        request.entries.push_back(std::move(entry));
    }
    request.width = width;
    if (details_.size() == request.entries.size()) request.details = details_;

    const ui::ChooserAnswer answer = platform::context().ui().chooseCertificate(request);
    if (!answer.ok) return;
    if (answer.index < -1 || answer.index >= static_cast<int>(request.entries.size())) return;
    // The entry index is returned as it is, because the two name lists already hold one name per
    // certificate.
    chosenIndex_ = answer.index;
}

}  // namespace qm
