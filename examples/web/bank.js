// The bank's page, written for browsers: every call to the control goes
// through window.QuillmarkBridge and is awaited. The flows are exported on
// window.bankDemo as well, so that tests (and curious users, from the
// console) can run them one by one.

const PROG_ID = "Quillmark.KestrinQuillmark";
const output = document.getElementById("output");
const form = document.getElementById("transfer");

function show(lines, failed = false) {
  output.textContent = lines.join("\n");
  output.className = failed ? "error" : "";
}

// Every QM member reports through errorNum and errMsg; a failure is thrown
// here so that the flows read straight.
async function checked(control, what, result) {
  const code = await control.errorNum;
  if (code !== 0) throw new Error(`${what}: ${code} ${await control.errMsg}`);
  return result;
}

async function withControl(work) {
  const control = await QuillmarkBridge.create(PROG_ID);
  try {
    return await work(control);
  } finally {
    await control.release();
  }
}

// The sender's side: the form's fields and a file the user picks (an empty
// name opens the control's file dialog), signed as one attached message.
async function signForm() {
  return withControl(async (q) => {
    const fields = ["payee", "account", "amount"].map((name) => `${name}=${form.elements[name].value}`);
    for (const field of fields) await checked(q, `adding ${field}`, await q.QMAddFormItem(field));
    await checked(q, "adding the file", await q.QMAddFile(""));
    const signature = await checked(q, "signing", await q.QMAttachedSign(form.elements.signer.value));
    return { signature, signer: await q.QMGetSignerCertInfo(1), fields };
  });
}

// The bank's side: verify, then take the fields and the file back out. In
// server mode no dialog opens and the file goes to the registered folder.
async function verify(signature) {
  return withControl(async (q) => {
    q.QMServerMode = 1;
    await checked(q, "verifying", await q.QMAttachedVerify(signature));
    const fields = [];
    for (let field = await q.QMGetFormItem(); field; field = await q.QMGetFormItem()) fields.push(field);
    const file = await q.QMGetFile();
    return { signer: await q.QMGetSignerCertInfo(1), fields, file };
  });
}

async function envelope(text) {
  return withControl(async (q) => {
    await q.QMSetPlainText(text);
    const sealed = await checked(q, "sealing", await q.QMEncryptedEnvelop(form.elements.signer.value));
    await checked(q, "opening", await q.QMDecryptEnvelop(sealed));
    return { sealed, opened: await q.QMGetPlainText(), recipient: await q.QMGetReciptCertInfo(1) };
  });
}

// A token signature: the warning is shown with the PIN request.
async function tokenSign(text) {
  return withControl(async (q) => {
    await q.QMSetWarningMsg(`您正在签署: ${text}`);
    await q.QMSetCSPHashMsg("CSP hash");
    await q.QMSetKeyHashMsg("key hash");
    const signature = await checked(q, "signing on the token", await q.QMAdvFendrelAttachedSign("CN=Token User"));
    const signer = await q.QMGetSignerCertInfo(1);
    await checked(q, "verifying", await q.QMAdvFendrelAfterwardsVerify(signature));
    return { signature, signer, keyHash: await q.QMGetAdvFendrelPlainText(2) };
  });
}

window.bankDemo = { signForm, verify, envelope, tokenSign };

let lastSignature = null;
function button(id, run) {
  document.getElementById(id).addEventListener("click", async () => {
    show(["Working…"]);
    try {
      show(await run());
    } catch (error) {
      show([`${error.name}: ${error.message}`], true);
    }
  });
}
button("sign", async () => {
  const signed = await signForm();
  lastSignature = signed.signature;
  return [`Signed by ${signed.signer}`, ...signed.fields, "", signed.signature];
});
button("verify", async () => {
  if (!lastSignature) return ["Sign first."];
  const verified = await verify(lastSignature);
  return [`Verified: signed by ${verified.signer}`, ...verified.fields, `file saved: ${verified.file}`];
});
button("envelope", async () => {
  const opened = await envelope("机密: 工资单 2026-12");
  return [`Sealed for ${opened.recipient}`, `Opened: ${opened.opened}`, "", opened.sealed];
});
button("token", async () => {
  const signed = await tokenSign("转账 1,000.00 元");
  return [`Signed on the token by ${signed.signer}`, `key hash: ${signed.keyHash}`, "", signed.signature];
});

document.getElementById("bridge-state").textContent = window.QuillmarkBridge
  ? "The Quillmark extension is installed."
  : "The Quillmark extension is not installed in this browser.";
