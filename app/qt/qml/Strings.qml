pragma Singleton
import QtQuick

// Every text of the screens, English and Chinese, in one place. English
// shows when the model's language is exactly "en", Chinese for any other value.
QtObject {
    readonly property bool zh: Model.language !== "en"

    readonly property var table: ({
        // sections
        home: ["Home", "首页"], proxies: ["Proxies", "代理"], rules: ["Rules", "分流规则"],
        chain: ["Proxy chain", "代理链"], connections: ["Connections", "连接监控"],
        stats: ["Traffic Stats", "流量统计"], settings: ["Settings", "设置"], account: ["Account", "我的"],
        more: ["More", "更多"],
        // traffic statistics
        statsRefreshHelp: ["Refresh statistics", "刷新统计"], statsToday: ["Today", "今天"],
        byHour: ["By hour", "按小时"], byDay: ["By day", "按天"],
        seriesProxy: ["Proxy", "代理"], seriesDirect: ["Direct", "直连"],
        legendConnections: ["Connections", "连接"], legendRejected: ["Rejected", "拒绝"],
        recordingOff: ["Recording is off; below is what was saved before. Turn on Keep logs & traffic history to record while connected.",
                       "已停止记录，下面是之前保存的数据。打开「保留日志和流量记录」后，连接期间继续记录。"],
        statsPrivacy: ["Statistics stay on this device for 30 days and are never uploaded. With Keep logs & traffic history on, they are recorded whenever you're connected, even with the app closed.",
                       "统计只保存在本机，保留最近 30 天，不会上传。打开「保留日志和流量记录」后，App 关闭时只要保持连接也会记录。"],
        networkHeader: ["Network", "网络类型"], netNameWifi: ["Wi-Fi", "Wi-Fi"], netNameCellular: ["Cellular", "蜂窝网络"],
        netNameWired: ["Ethernet", "有线网络"], netNameOther: ["Other", "其他"],
        sitesHeader: ["Sites visited", "访问的网站"],
        sitesFooter: ["Counted by the site visited, not by proxy server. Subdomains are merged into the main domain, and direct IP connections are listed by IP. Traffic is counted when a connection closes.",
                      "按访问的网站统计，不计入代理节点。同一网站的子域名合并为主域名，直接访问 IP 的按 IP 统计。流量在连接结束时计入。"],
        sortByTraffic: ["By traffic", "按流量"], sortByVisits: ["By visits", "按访问次数"],
        searchSites: ["Search sites or IPs", "搜索网站或 IP"],
        statsEmpty: ["No data yet (recorded while connected when Keep logs & traffic history is on)",
                     "暂无记录（打开「保留日志和流量记录」后，连接期间开始统计）"],
        noMatches: ["No matches", "没有匹配的记录"], appsHeader: ["Apps (by traffic)", "App（按流量）"],
        clearHistory: ["Clear history", "清除记录"],
        clearHistoryTitle: ["Clear all traffic stats and logs saved on this device?", "清除本机保存的全部流量统计和日志？"],
        keepRecordsTitle: ["Keep logs & traffic history", "保留日志和流量记录"],
        keepRecordsHint: ["Off by default. When on, keeps 30 days of traffic stats, sites visited and diagnostic logs on this device only, never uploaded. Turning it off stops recording; clear saved history in Traffic Stats.",
                          "默认关闭。打开后在本机保存近 30 天的流量统计、访问过的网站和运行日志，不会上传。关闭只停止记录，已保存的内容可在「流量统计」里清除。"],
        // software updates
        updateTitle: ["Software Update", "软件更新"], updateChecking: ["Checking for updates…", "正在检查更新…"],
        updateNone: ["Kelo is up to date.", "Kelo 已是最新版本。"],
        updateCheckFailed: ["The update check failed: ", "检查更新失败："],
        updateInstall: ["Download and Install", "下载并安装"], updateDownloading: ["Downloading…", "正在下载…"],
        updateInstalling: ["Installing…", "正在安装…"], updateInstalled: ["The update is installed. Restart Kelo to use it.", "更新已安装，重新启动 Kelo 后生效。"],
        updateAborted: ["The update was stopped: ", "更新已中止："], releaseNotes: ["Release notes", "更新说明"],
        updateClose: ["Close", "关闭"],
        notBuilt: ["This section comes in a later version.", "此页面将在后续版本提供。"],
        // consent
        consentTitle: ["Your Data & Privacy", "数据使用说明"],
        consentIntro: ["Kelo is a VPN service. Please read what data we collect and how we use it. Nothing is sent to our servers until you tap Agree and Continue.",
                       "Kelo 是一款 VPN 服务。请阅读我们收集哪些数据以及如何使用。在你点「同意并继续」之前，App 不会向我们的服务器发送任何内容。"],
        collectHeading: ["What we collect", "我们收集的数据"],
        collect1: ["Your e-mail address: sent to our server when you sign in, to identify your account, show your plan and provide support.",
                   "邮箱地址：登录时发送到我们的服务器，用于识别账号、显示套餐和提供客服支持。"],
        collect2: ["Data usage: while connected, our servers count the total bytes your account uses, to apply your plan's allowance and show it in the app.",
                   "流量用量：连接期间，服务器统计账号使用的总字节数，用于计算套餐额度并在 App 中显示。"],
        notCollectHeading: ["What we don't collect", "我们不收集的数据"],
        notCollect1: ["The websites or apps you use, your DNS queries or the content of your traffic.",
                      "你访问的网站或使用的 App、DNS 查询以及流量内容。"],
        notCollect2: ["Advertising identifiers, contacts, location or photos. The app contains no advertising or analytics kits.",
                      "广告标识符、通讯录、位置和照片。App 不包含任何广告或统计分析组件。"],
        handledHeading: ["How your data is handled", "数据如何处理"],
        handled1: ["While connected, your traffic travels through an encrypted tunnel to the server you select, only to provide the connection.",
                   "连接期间，设备流量经加密隧道发往你选择的服务器，仅用于提供连接。"],
        handled2: ["Account data is stored on our servers in the United States and is never sold or given to anyone else.",
                   "账号数据保存在我们位于美国的服务器上，绝不出售或提供给他人。"],
        handled3: ["App settings stay on this device.", "App 的设置只保存在本机。"],
        handled4: ["\"Keep logs & traffic history\" is off by default; when on, traffic statistics, visited sites and diagnostic logs stay on this device, are never uploaded and can be cleared at any time.",
                   "「保留日志和流量记录」默认关闭；开启后，流量统计、访问记录和诊断日志只保存在本机，不会上传，可随时清除。"],
        privacyPolicy: ["Privacy policy", "隐私政策"],
        consentHint: ["You can review this or withdraw your consent at any time in Account → Your Data & Privacy.",
                      "你可以随时在「我的 → 数据使用说明」中查看本说明或撤回同意。"],
        declinedNote: ["Without your consent the app can't sign in or connect. You can come back and agree at any time.",
                       "不同意的话，App 无法登录和连接。你可以随时回到这里点「同意并继续」。"],
        agree: ["Agree and Continue", "同意并继续"], decline: ["Decline", "不同意"],
        otherLanguage: ["中文", "English"],
        // sign-in
        tagline: ["One tap to connect", "一键连接，畅享网络"],
        emailPlaceholder: ["Email", "邮箱"], passwordPlaceholder: ["Password", "密码"],
        showPassword: ["Show password", "显示密码"], hidePassword: ["Hide password", "隐藏密码"],
        signIn: ["Sign in", "登录"], signingIn: ["Signing in…", "登录中…"],
        purchase: ["No account? Sign up and buy on our website", "还没有账号？到官网注册和购买"],
        // verification code
        verifyDevice: ["Verify this device", "验证新设备"], twoStep: ["Two-step verification", "两步验证"],
        authenticatorHint: ["Enter the 6-digit code from your authenticator app", "请输入验证器 App 中的 6 位动态码"],
        recoveryHint: ["Enter a recovery code (xxxx-xxxx). Each code works once.", "请输入一个恢复码（xxxx-xxxx），每个只能用一次"],
        codePlaceholder: ["6-digit code", "6 位验证码"], recoveryPlaceholder: ["Recovery code", "恢复码"],
        spamHint: ["Didn't get it? Check your spam folder.", "没收到请检查垃圾邮件箱"],
        newCodeSent: ["A new code has been sent. ", "验证码已重新发送。"],
        resend: ["Resend code", "重新发送"],
        useRecovery: ["Use a recovery code", "使用恢复码"], useAuthenticator: ["Use authenticator code", "使用动态码"],
        backToSignIn: ["Back to sign in", "返回登录"],
        verify: ["Verify", "验证"], verifying: ["Verifying…", "验证中…"],
        shortCode: ["Enter the full 6-digit code", "请输入完整的 6 位验证码"],
        // dashboard
        connected: ["Connected", "已连接"], disconnecting: ["Disconnecting…", "断开中…"],
        connecting: ["Connecting…", "连接中…"], waitingApproval: ["Waiting for approval", "等待允许网络扩展"],
        disconnected: ["Disconnected", "未连接"], connectSwitch: ["Connect", "连接"],
        outboundMode: ["Outbound mode", "出站模式"],
        modeRule: ["Rule", "规则"], modeGlobal: ["Global", "全局"], modeDirect: ["Direct", "直连"],
        localProxy: ["Local proxy (HTTP / SOCKS5)", "本地代理（HTTP / SOCKS5）"],
        availableAfterConnecting: ["Available after connecting", "连接后可用"],
        allowLAN: ["Allow LAN access", "允许局域网访问"], lanAddress: ["LAN proxy address", "局域网代理地址"],
        upload: ["Upload", "上传"], download: ["Download", "下载"],
        activeConnections: ["Connections", "活动连接"],
        sessionTraffic: ["Session traffic", "本次流量"], today: ["Today", "今日"],
        currentNode: ["Current node", "当前节点"], autoNode: ["Auto (recommended)", "自动选择（推荐）"],
        test: ["Test", "测速"], plan: ["Plan", "套餐"], expires: ["Expires", "到期"], unlimited: ["Unlimited", "长期有效"],
        // proxies and nodes
        nodes: ["Nodes", "节点选择"], searchServers: ["Search servers", "搜索节点"], back: ["Back", "返回"],
        defaultOrder: ["Default order", "默认顺序"], sortByLatency: ["Sort by latency", "按延迟排序"],
        expandAll: ["Expand all", "全部展开"], collapseAll: ["Collapse all", "全部收起"],
        noGroup: ["The subscription has no selectable server group", "订阅里没有可选择的节点分组"],
        noMatches: ["No matches", "没有匹配的结果"], testAll: ["Test all", "全部测速"],
        typeSelector: ["Manual", "手动选择"], typeURLTest: ["Auto · fastest", "自动测速"],
        netWifi: ["Wi-Fi", "Wi-Fi"], netCellular: ["Cellular", "蜂窝网络"], netWired: ["Ethernet", "有线网络"],
        netOther: ["Network", "网络"], netNone: ["Offline", "无网络"],
        typeFallback: ["Fallback", "故障转移"], typeLoadBalance: ["Load balance", "负载均衡"], typeRelay: ["Relay", "链式代理"],
        // rules
        searchRules: ["Search rules", "搜索规则"], customRules: ["Custom rules", "自定义规则"],
        connectForRules: ["Connect to view rules from the subscription", "连接后可查看订阅下发的规则"],
        // connections
        search: ["Search", "搜索"], closeAll: ["Close all", "断开全部"],
        // connection detail
        detailHost: ["Host", "主机"], detailRule: ["Rule", "规则"], detailChain: ["Chain", "链路"],
        detailNetwork: ["Network", "协议"], detailProcess: ["Process", "进程"], detailSource: ["Source", "来源"],
        detailDestination: ["Destination", "目标"], cancel: ["Cancel", "取消"], disconnect: ["Disconnect", "断开"],
        // custom rules
        customRulesExplain: ["Custom rules are stored locally and injected into the config; they survive subscription updates. Front rules take precedence over subscription rules; back rules apply after them, before the final MATCH.",
                             "自定义规则本地保存、注入配置，不会被订阅更新覆盖。前置规则优先于订阅规则，后置规则在订阅规则之后、兜底之前。"],
        ruleType: ["Type", "类型"], ruleContent: ["Content (domain / CIDR / process)", "内容（域名 / IP 段 / 进程名）"],
        ruleTarget: ["Target", "出口"], addFront: ["Add to front", "前置添加（优先）"], addBack: ["Add to back", "后置添加"],
        invalidRule: ["Invalid rule: ", "规则无效："], invalidSkipped: ["Invalid, skipped: ", "无效，已跳过："],
        placementFront: ["front", "前置"], placementBack: ["back", "后置"], deleteRule: ["Delete rule", "删除规则"],
        back: ["Back", "返回"],
        // consent review
        withdraw: ["Withdraw Consent and Sign Out", "撤回同意并退出登录"],
        withdrawTitle: ["This disconnects the VPN, signs you out and clears cached data on this device.",
                        "撤回后将断开连接、退出登录并清除本机缓存。"],
        // settings
        general: ["General", "通用"], showInDock: ["Always Show in Dock", "始终在 Dock 中显示图标"],
        showInDockHint: ["When off, closing the main window keeps the app running in the menu bar; the connection stays on.",
                         "关闭时，关掉主窗口后 App 隐藏到菜单栏继续运行，连接不受影响。"],
        launchAtLogin: ["Launch at Login", "登录时自动启动"],
        connectionHeader: ["Connection", "连接"],
        closeOnSwitch: ["Close Connections When Switching", "切换节点时断开旧连接"],
        closeOnSwitchCaption: ["After switching, existing connections through that group are closed and reconnect through the new server, long-lived ones included. Direct traffic is not affected.",
                               "切换后，经过该策略组的已有连接会断开并通过新节点重连，长连接也会换到新节点；直连流量不受影响。"],
        secureDNS: ["Prevent DNS Leaks", "防止 DNS 泄露"],
        secureDNSCaption: ["Resolve overseas domains with encrypted DNS through the proxy; domestic domains still use local DNS. Turn off if some sites fail to load.",
                           "外网域名经代理用加密 DNS 解析，国内域名仍用国内 DNS。个别网络下打不开网页时可以关闭。"],
        serversHeader: ["Servers", "节点"], showTags: ["Show Carrier Tags", "显示运营商标签"],
        showTagsCaption: ["Show the exit carrier tag after server names.", "在节点名后显示落地运营商标签。"],
        privacy: ["Privacy", "隐私"], languageRow: ["Language", "语言"], languageName: ["English", "中文"],
        versionRow: ["Version", "版本"], checkForUpdatesButton: ["Check for Updates", "检查更新"],
        portFooter: ["Local HTTP / SOCKS5 proxy port, 1024–65535. Takes effect immediately while connected, otherwise on the next connection.",
                     "本机 HTTP / SOCKS5 代理端口，1024–65535。连接中修改立即生效；未连接时下次连接生效。"],
        portRow: ["Port", "端口"], apply: ["Apply", "应用"],
        invalidPort: ["Invalid port, use 1024–65535", "端口无效，请填 1024–65535"],
        fakeIPRange: ["Fake-IP range", "Fake-IP 网段"], fakeIPAuto: ["Automatic (recommended)", "自动（推荐）"],
        fakeIPCustom: ["Custom…", "自定义…"], fakeIPPrompt: ["IP range (CIDR)", "网段（CIDR）"],
        fakeIPFooter: ["The virtual IP range used for DNS answers. If it overlaps a range used by another VPN on this device, proxied sites won't open. Automatic mode switches to 198.19.0.0/16 when 198.18.0.0/16 is in use. Changes apply immediately while connected.",
                       "域名解析返回的虚拟 IP 所在网段。和本机其他 VPN 占用的网段重叠时，走代理的网站会打不开；自动模式检测到 198.18.0.0/16 被占用时会改用 198.19.0.0/16。连接中修改立即生效。"],
        localNetwork: ["Local Network", "内网与局域网"],
        bypassLAN: ["Bypass LAN and Private Networks", "绕过局域网和内网"],
        customBypass: ["Custom Bypass", "自定义绕过"],
        customBypassHelp: ["One IP, IP range or internal domain per line. Takes effect after reconnecting.",
                           "每行一个 IP、IP 段或内部域名。重新连接后生效。"],
        savedReconnect: ["Saved; reconnect to apply", "已保存，重新连接后生效"],
        // account
        used: ["Used", "已用"], remaining: ["Remaining", "剩余"],
        refreshing: ["Refreshing…", "正在刷新…"], subscriptionUpdated: ["Subscription updated", "订阅已更新"],
        buyOrRenew: ["Buy or Renew a Plan", "购买或续费套餐"], support: ["Support", "在线客服"],
        signOut: ["Sign out", "退出登录"], signOutTitle: ["Sign out of this account?", "确定退出登录吗？"],
        // landing nodes
        landingIntro: ["Add your own landing nodes. Traffic goes through our node first, then to your landing: device → relay → landing. Landing nodes appear in node selection and every group.",
                       "添加你自己的落地节点，流量先经我们的节点中转再到落地：本机 → 中转 → 落地。落地节点会出现在节点选择和各策略组里。"],
        addLanding: ["Add landing node", "添加落地节点"], noRelay: ["No relay (direct)", "不中转（直连落地）"],
        relayMissing: ["relay no longer exists", "中转节点已失效"], atTop: ["At the top", "最前面"],
        landingName: ["Name", "名称"], protocolTemplate: ["Protocol template", "协议模板"],
        nodeConfig: ["Node config (YAML)", "节点配置（YAML）"], relay: ["Relay", "中转节点"],
        positionInList: ["Position in server list", "在节点列表中的位置"], atEnd: ["At the end", "最后面"],
        afterServer: ["After a server", "排在某个节点后面"], placeAfter: ["Place after", "排在这个节点后面"],
        positionFooter: ["\"At the top\" applies to the main server list. \"After a server\" applies to every group that contains that server. Other groups list it at the end.",
                         "「最前面」只作用于主节点列表；「排在某个节点后面」作用于所有包含该节点的分组。其它分组里仍排在最后。"],
        save: ["Save", "保存"],
        // application commands
        checkForUpdates: ["Check for Updates…", "检查更新…"], connectionMenu: ["Connection", "连接"],
        refresh: ["Refresh", "刷新订阅"], settingsItem: ["Settings…", "设置…"], quit: ["Quit", "退出"]
    })

    function t(key) {
        var pair = table[key]
        if (!pair) return key
        return zh ? pair[1] : pair[0]
    }
    function daysLabel(n) { return zh ? "近 " + n + " 天" : n + " days" }
    function visitsLabel(n) { return zh ? n + " 次" : n + " visits" }
    function showMoreLabel(shown, total) {
        return zh ? "显示更多（已显示 " + shown + " / 共 " + total + " 个）" : "Show more (" + shown + " of " + total + ")"
    }
    function resendInLabel(n) { return zh ? "重新发送（" + n + " 秒）" : "Resend in " + n + "s" }
    function codeSentMessage(email) {
        return zh ? "首次在这台设备上登录，验证码已发送到 " + email
                  : "First sign-in on this device. We sent a code to " + email + "."
    }
    function groupTypeLabel(type) {
        var key = { Selector: "typeSelector", URLTest: "typeURLTest", Fallback: "typeFallback",
                    LoadBalance: "typeLoadBalance", Relay: "typeRelay" }[type]
        return key ? t(key) : type
    }
    // The network chip's text and icon file, by the watcher's kind.
    function networkKindLabel(kind) {
        return t({ wifi: "netWifi", cellular: "netCellular", wired: "netWired", none: "netNone" }[kind] || "netOther")
    }
    function networkKindIcon(kind) {
        return ({ wifi: "NetWifi.svg", cellular: "NetCellular.svg", wired: "NetWired.svg", none: "NetNone.svg" })[kind]
               || "NetOther.svg"
    }
    // The rule check's error as a short message; the first word found decides.
    function ruleErrorMessage(error) {
        var table = [["payloadRule", "bad IP range, use address/prefix length", "IP 段格式不对，应写成「地址/前缀长度」"],
                     ["comma", "must not contain a comma", "不能包含逗号"],
                     ["GEOIP", "GEOIP takes a two-letter country code", "GEOIP 只能填两位国家代码"],
                     ["empty", "empty", "内容为空"]]
        for (var i = 0; i < table.length; ++i) {
            if (error.indexOf(table[i][0]) >= 0) return zh ? table[i][2] : table[i][1]
        }
        return Model.redactForLog(error)
    }
    function restoreDefaultPortLabel(port) { return zh ? "恢复默认端口 (" + port + ")" : "Restore default port (" + port + ")" }
    function fakeIPRangeInUseMessage(range) {
        return zh ? "检测到 198.18.0.0/16 已被其他网络占用，当前使用 " + range
                  : "198.18.0.0/16 is used by another network; using " + range
    }
    function bypassExplanation() {
        return zh ? "局域网和内网地址直接走本机网络，不经过 Kelo；当前网络的内部域名用原来的 DNS 解析。"
                  : "Local and private network addresses go straight through your network instead of Kelo, and the current network's internal domains use its own DNS."
    }
    function updateAvailableTitle(version) {
        return (zh ? "发现新版本 " + version : "Version " + version + " is available") + "…"
    }
    function afterNodeLabel(name) { return zh ? "排在 " + name + " 后面" : "after " + name }
    // A number and its unit in one line.
    function joined(pair) { return pair[0] + " " + pair[1] }
}
