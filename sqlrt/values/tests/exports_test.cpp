// dlsqlrt's export table as a program finds it by name (dlsym): every
// function of its interface under its name and its second name (one more
// leading underscore, or the lower-case form of a few), the names that go
// out once, and the small exports with behaviour of their own. Functions
// of families not built yet are listed as such and reported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "sqlrt/conn.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"

namespace {

// Each row drives one round of the name test: both spellings are looked up in the loaded library,
// and the flag decides whether an absent name is a failure or just a line of output. The second
// test does not read these rows. It looks names up itself, calls many of them, and also checks
// names that must be absent, which a table of expected names cannot show. Both tests take their
// library handle from library(), stop if it is null, and give it back with dlclose at the end.
struct ExportName {
  // The exact spelling handed to dlsym, which is case-sensitive and applies no decoration, so a
  // leading underscore that belongs to the name must be written here, as in "_sqhostval".
  const char* name;
  // Written out for each row because it cannot be derived from the first name. "GetConnect" pairs
  // with the lower-case "_getconnect", while "CheckGlobInit" keeps its capitals in
  // "_CheckGlobInit".
  const char* second;  // null: exported under its name only
  // True makes every listed name of the row mandatory. False lets the row be absent, but once its
  // first name is found the second one is required as well. A row left at false after its function
  // exists would merely be reported again if both names later vanished, so the flag has to be
  // turned on when the function is added.
  bool built;
};

// The interface: 529 functions and one datum, 935 names.
const ExportName kNames[] = {
    {"decadd", "_decadd", true},
    {"_sqhostval", "__sqhostval", true},
    {"CheckGenInit", nullptr, true},
    {"CheckOsInit", nullptr, true},
    {"sqli_proc_exec_2", nullptr, true},
    {"NT_access", nullptr, true},
    {"GetConnect", "_getconnect", true},
    {"SetConnect", "_setconnect", true},
    {"ReleaseConnect", "_releaseconnect", true},
    {"SqlFreeMem", "_sqlfreemem", true},
    {"Mondecm", "_mondecm", true},
    {"Monsep", "_monsep", true},
    {"ASF_Call", "_asf_call", true},
    {"CheckGlobInit", "_CheckGlobInit", true},
    {"ECO_DAT", nullptr, true},
    {"dummy1", nullptr, true},
    {"dummy2", nullptr, true},
    {"dummy3", nullptr, true},
    {"dlx_getenv", "_dlx_getenv", true},
    {"ggetenv", "_ggetenv", true},
    {"ncx_env", "_ncx_env", true},
    {"byfill", "_byfill", true},
    {"_sqgetuser", "__sqgetuser", true},
    {"fntoerrno", "_fntoerrno", true},
    {"fnforkflag", "_fnforkflag", true},
    {"fninetlogin", "_fninetlogin", true},
    {"fndbfltprec", "_fndbfltprec", true},
    {"fnmonfront", "_fnmonfront", true},
    {"fnmonback", "_fnmonback", true},
    {"fnFetBufSize", "_fnFetBufSize", true},
    {"fnFetArrSize", "_fnFetArrSize", true},
    {"fnOptMsg", "_fnOptMsg", true},
    {"_dltxcexp", "__dltxcexp", true},
    {"fnsqlcode", "_fnsqlcode", true},
    {"fnsqlstate", "_fnsqlstate", true},
    {"fnsqlca", "_fnsqlca", true},
    {"_iqseterr", "__iqseterr", true},
    {"_sqclrca", "__sqclrca", true},
    {"_sqseterr", "__sqseterr", true},
    {"sqli_diag_get", "_sqli_diag_get", true},
    {"stlong", "_stlong", true},
    {"ldlong", "_ldlong", true},
    {"tblobstore", "_tblobstore", true},
    {"sqlstart", "_sqlstart", true},
    {"sqlexit", "_sqlexit", true},
    {"sqldetach", "_sqldetach", true},
    {"sqlbreak", "_sqlbreak", true},
    {"sqlbreakcallback", "_sqlbreakcallback", true},
    {"sqldone", "_sqldone", true},
    {"sqli_connect_open", "_sqli_connect_open", true},
    {"sqli_connect_close", "_sqli_connect_close", true},
    {"sqli_connect_set", "_sqli_connect_set", true},
    {"dlx_getcur_conn_name", "_dlx_getcur_conn_name", true},
    {"dlx_xactevent", "_dlx_xactevent", true},
    {"dlx_alloc_conn_user", "_dlx_alloc_conn_user", true},
    {"dlx_free_conn_user", "_dlx_free_conn_user", true},
    {"dlx_alloc_conn_cred", "_dlx_alloc_conn_cred", true},
    {"dlx_free_conn_cred", "_dlx_free_conn_cred", true},
    {"dlx_lvar_alloc", "_dlx_lvar_alloc", true},
    {"_iqftodflag", "__iqftodflag", true},
    {"_sqs_", "__sqs_", true},
    {"sqgetdbs", "_sqgetdbs", true},
    {"dlx_getserowner", "_dlx_getserowner", true},
    {"_iqsrvinfo", "__iqsrvinfo", true},
    {"dlx_isovs", "_dlx_isovs", true},
    {"_sqs_id", "__sqs_id", true},
    {"_sqs_fetch", "__sqs_fetch", true},
    {"_sqs_sfetch", "__sqs_sfetch", true},
    {"sqli_stmt", "_sqli_stmt", true},
    {"sqli_slct", "_sqli_slct", true},
    {"_fgislct", "__fgislct", true},
    {"sqli_db_open", "_sqli_db_open", true},
    {"sqli_db_close", "_sqli_db_close", true},
    {"sqli_proc_create", "_sqli_proc_create", true},
    {"sqli_proc_exec", "_sqli_proc_exec", true},
    {"sqli_trans_begin", "_sqli_trans_begin", true},
    {"sqli_trans_commit", "_sqli_trans_commit", true},
    {"sqli_trans_rollback", "_sqli_trans_rollback", true},
    {"sqli_prep", "_sqli_prep", true},
    {"sqli_exec", "_sqli_exec", true},
    {"sqli_exec_immed", "_sqli_exec_immed", true},
    {"sqli_describe_stmt", "_sqli_describe_stmt", true},
    {"_sqg_blob", "__sqg_blob", true},
    {"_sqvalhost", "__sqvalhost", true},
    {"_sqindhost", "__sqindhost", true},
    {"_sqsetup", "__sqsetup", true},
    {"sqli_curs_locate", "_sqli_curs_locate", true},
    {"a_kwcheck", "_a_kwcheck", true},
    {"sqli_curs_decl_stat", "_sqli_curs_decl_stat", false},
    {"sqli_curs_decl_dynm", "_sqli_curs_decl_dynm", false},
    {"sqli_curs_open", "_sqli_curs_open", false},
    {"sqli_curs_close", "_sqli_curs_close", false},
    {"sqli_curs_free", "_sqli_curs_free", false},
    {"sqli_autofree_set", "_sqli_autofree_set", false},
    {"sqli_defprep_set", "_sqli_defprep_set", false},
    {"sqli_curs_fetch", "_sqli_curs_fetch", false},
    {"sqli_curs_put", "_sqli_curs_put", false},
    {"sqli_curs_flush", "_sqli_curs_flush", false},
    {"dlx_getserial8", "_dlx_getserial8", true},
    {"dlx_var_flag", "_dlx_var_flag", true},
    {"dlx_var_alloc", "_dlx_var_alloc", true},
    {"dlx_var_dealloc", "_dlx_var_dealloc", true},
    {"dlx_var_init", "_dlx_var_init", true},
    {"dlx_var_setdata", "_dlx_var_setdata", true},
    {"dlx_var_getdata", "_dlx_var_getdata", true},
    {"dlx_var_setlen", "_dlx_var_setlen", true},
    {"dlx_var_getlen", "_dlx_var_getlen", true},
    {"dlx_var_setnull", "_dlx_var_setnull", true},
    {"dlx_var_isnull", "_dlx_var_isnull", true},
    {"initlocator", "_initlocator", true},
    {"remloctmp", "_remloctmp", true},
    {"sqli_desc_alloc", "_sqli_desc_alloc", true},
    {"sqli_desc_dealloc", "_sqli_desc_dealloc", true},
    {"sqli_desc_get", "_sqli_desc_get", true},
    {"sqli_desc_set", "_sqli_desc_set", true},
    {"sqli_stop_whenever", "_sqli_stop_whenever", true},
    {"_sqgetroutine", "__sqgetroutine", true},
    {"_sqfastpath", "__sqfastpath", true},
    {"dlx_lo_col_info", "_dlx_lo_col_info", true},
    {"dlx_lo_def_create_spec", "_dlx_lo_def_create_spec", true},
    {"dlx_lo_create", "_dlx_lo_create", true},
    {"dlx_lo_release", "_dlx_lo_release", true},
    {"dlx_lo_open", "_dlx_lo_open", true},
    {"dlx_lo_close", "_dlx_lo_close", true},
    {"dlx_lo_seek", "_dlx_lo_seek", true},
    {"dlx_lo_tell", "_dlx_lo_tell", true},
    {"dlx_lo_truncate", "_dlx_lo_truncate", true},
    {"dlx_lo_filename", "_dlx_lo_filename", true},
    {"dlx_lo_alter", "_dlx_lo_alter", true},
    {"dlx_lo_stat", "_dlx_lo_stat", true},
    {"dlx_lo_read", "_dlx_lo_read", true},
    {"dlx_lo_readwithseek", "_dlx_lo_readwithseek", true},
    {"dlx_lo_write", "_dlx_lo_write", true},
    {"dlx_lo_writewithseek", "_dlx_lo_writewithseek", true},
    {"dlx_lo_copy_to_lo", "_dlx_lo_copy_to_lo", true},
    {"dlx_lo_copy_to_file", "_dlx_lo_copy_to_file", true},
    {"dlx_lo_copy_to_file_sz", "_dlx_lo_copy_to_file_sz", true},
    {"dlx_lo_to_buffer", "_dlx_lo_to_buffer", true},
    {"dlx_lo_from_buffer", "_dlx_lo_from_buffer", true},
    {"dlx_lo_copywithoffset_from_file", "_dlx_lo_copywithoffset_from_file", true},
    {"dlx_lo_spec_free", "_dlx_lo_spec_free", true},
    {"dlx_lo_stat_free", "_dlx_lo_stat_free", true},
    {"dlx_lo_specset_flags", "_dlx_lo_specset_flags", true},
    {"dlx_lo_specset_def_open_flags", "_dlx_lo_specset_def_open_flags", true},
    {"dlx_lo_specset_estbytes", "_dlx_lo_specset_estbytes", true},
    {"dlx_lo_specset_maxbytes", "_dlx_lo_specset_maxbytes", true},
    {"dlx_lo_specset_extsz", "_dlx_lo_specset_extsz", true},
    {"dlx_lo_specset_sbspace", "_dlx_lo_specset_sbspace", true},
    {"dlx_lo_specget_flags", "_dlx_lo_specget_flags", true},
    {"dlx_lo_specget_def_open_flags", "_dlx_lo_specget_def_open_flags", true},
    {"dlx_lo_specget_estbytes", "_dlx_lo_specget_estbytes", true},
    {"dlx_lo_specget_maxbytes", "_dlx_lo_specget_maxbytes", true},
    {"dlx_lo_specget_extsz", "_dlx_lo_specget_extsz", true},
    {"dlx_lo_specget_sbspace", "_dlx_lo_specget_sbspace", true},
    {"dlx_lo_stat_size", "_dlx_lo_stat_size", true},
    {"dlx_lo_stat_uid", "_dlx_lo_stat_uid", true},
    {"dlx_lo_stat_atime", "_dlx_lo_stat_atime", true},
    {"dlx_lo_stat_mtime_sec", "_dlx_lo_stat_mtime_sec", true},
    {"dlx_lo_stat_mtime_usec", "_dlx_lo_stat_mtime_usec", true},
    {"dlx_lo_stat_ctime", "_dlx_lo_stat_ctime", true},
    {"dlx_lo_stat_refcnt", "_dlx_lo_stat_refcnt", true},
    {"dlx_lo_stat_cspec", "_dlx_lo_stat_cspec", true},
    {"sqli_mt_ibc", "_sqli_mt_ibc", false},
    {"sqli_mt_obc", "_sqli_mt_obc", false},
    {"sqli_mt_alloc_isqlda", "_sqli_mt_alloc_isqlda", false},
    {"sqli_mt_alloc_osqlda", "_sqli_mt_alloc_osqlda", false},
    {"sqli_mt_ibind", "_sqli_mt_ibind", false},
    {"sqli_mt_obind", "_sqli_mt_obind", false},
    {"sqli_mt_hostbind", "_sqli_mt_hostbind", false},
    {"sqli_mt_alloc_literal", "_sqli_mt_alloc_literal", false},
    {"sqli_mt_litbind", "_sqli_mt_litbind", false},
    {"sqli_mt_stmnt", "_sqli_mt_stmnt", false},
    {"sqli_mt_slct", "_sqli_mt_slct", false},
    {"sqli_mt_prepare", "_sqli_mt_prepare", false},
    {"sqli_mt_execute", "_sqli_mt_execute", false},
    {"sqli_mt_describe", "_sqli_mt_describe", false},
    {"sqli_mt_dclcur", "_sqli_mt_dclcur", false},
    {"sqli_mt_dyndcl", "_sqli_mt_dyndcl", false},
    {"sqli_mt_copen", "_sqli_mt_copen", false},
    {"sqli_mt_nftch", "_sqli_mt_nftch", false},
    {"sqli_mt_insput", "_sqli_mt_insput", false},
    {"sqli_mt_close", "_sqli_mt_close", false},
    {"sqli_mt_flush", "_sqli_mt_flush", false},
    {"sqli_mt_free", "_sqli_mt_free", false},
    {"sqli_mt_exproc", "_sqli_mt_exproc", false},
    {"sqli_mt_database", "_sqli_mt_database", false},
    {"sqli_mt_connect", "_sqli_mt_connect", false},
    {"sqli_mt_disconnect", "_sqli_mt_disconnect", false},
    {"sqli_mt_setconnect", "_sqli_mt_setconnect", false},
    {"sqli_mt_rerror", "_sqli_mt_rerror", false},
    {"ECO_GST", nullptr, false},
    {"ECO_SQC", nullptr, false},
    {"ECO_STP", nullptr, false},
    {"ECO_SQS", nullptr, false},
    {"ECO_SQE", nullptr, false},
    {"ECO_SQB", nullptr, false},
    {"ECO_SQD", nullptr, false},
    {"ECO_SQBCB", nullptr, false},
    {"ECO_SIG", nullptr, false},
    {"ECO_CONN", nullptr, false},
    {"ECO_DCON", nullptr, false},
    {"ECO_SCON", nullptr, false},
    {"ECO_DB", nullptr, false},
    {"ECO_CDB", nullptr, false},
    {"ECO_BWK", nullptr, false},
    {"ECO_CMT", nullptr, false},
    {"ECO_RLB", nullptr, false},
    {"ECO_STM", nullptr, false},
    {"ECO_SLC", nullptr, false},
    {"ECO_XIM", nullptr, false},
    {"ECO_PRE", nullptr, false},
    {"ECO_XE", nullptr, false},
    {"ECO_DSC", nullptr, false},
    {"ECO_DCL", nullptr, false},
    {"ECO_DYN", nullptr, false},
    {"ECO_COPN", nullptr, false},
    {"ECO_NF", nullptr, false},
    {"ECO_ISP", nullptr, false},
    {"ECO_CLS", nullptr, false},
    {"ECO_FLS", nullptr, false},
    {"ECO_FRE", nullptr, false},
    {"ECO_CRP", nullptr, false},
    {"ECO_EXP", nullptr, false},
    {"ECO_IC", nullptr, false},
    {"ECO_OC", nullptr, false},
    {"ECO_IBC", nullptr, false},
    {"ECO_BIC", nullptr, false},
    {"ECO_OBC", nullptr, false},
    {"ECO_BOC", nullptr, false},
    {"ECO_ALC", nullptr, false},
    {"ECO_DLC", nullptr, false},
    {"ECO_CDS", nullptr, false},
    {"ECO_BDS", nullptr, false},
    {"ECO_GDS", nullptr, false},
    {"ECO_SDS", nullptr, false},
    {"ECO_DIA", nullptr, false},
    {"ECO_DAY", nullptr, true},
    {"ECO_DEF", nullptr, true},
    {"ECO_FMT", nullptr, true},
    {"ECO_JUL", nullptr, true},
    {"ECO_MDY", nullptr, true},
    {"ECO_STR", nullptr, true},
    {"ECO_TDY", nullptr, true},
    {"ECO_LYR", nullptr, true},
    {"ECO_DSH", nullptr, true},
    {"ECO_USH", nullptr, true},
    {"ECO_MSG", nullptr, true},
    {"ECO_FIN", nullptr, true},
    {"ECO_FFL", nullptr, true},
    {"ECO_DTS", nullptr, true},
    {"ECO_DAI", nullptr, true},
    {"ECO_DSI", nullptr, true},
    {"ECO_DTC", nullptr, true},
    {"ECO_DTX", nullptr, true},
    {"ECO_INX", nullptr, true},
    {"ECO_IMN", nullptr, true},
    {"ECO_IDN", nullptr, true},
    {"ECO_IDI", nullptr, true},
    {"ECO_DTCVASC", nullptr, true},
    {"ECO_DTTOASC", nullptr, true},
    {"ECO_INCVASC", nullptr, true},
    {"ECO_INTOASC", nullptr, true},
    {"ECO_SQU", nullptr, true},
    {"ECO_IQU", nullptr, true},
    {"_setmsgfile", "__setmsgfile", true},
    {"mmsgtext", "_mmsgtext", true},
    {"rget_lmsg", "_rget_lmsg", true},
    {"rgetlmsg", "_rgetlmsg", true},
    {"rgetmsg", "_rgetmsg", true},
    {"rseekmsg", "_rseekmsg", true},
    {"rmsgfname", "_rmsgfname", true},
    {"rldctype", "_rldctype", true},
    {"rmktemp", "_rmktemp", true},
    {"dlx_putenv", "_dlx_putenv", true},
    {"_osfreevlist", "__osfreevlist", true},
    {"_oscpevlist", "__oscpevlist", true},
    {"_oscsevlist", "__oscsevlist", true},
    {"dlxOS_set_thrfunc", "_dlxOS_set_thrfunc", true},
    {"dlx_nc_cv_mconv", "_dlx_nc_cv_mconv", true},
    {"dlx_nc_cv_outbuflen", "_dlx_nc_cv_outbuflen", true},
    {"dlx_nc_conv_needed", "_dlx_nc_conv_needed", true},
    {"dlx_nc_cv_sb2sb_table", "_dlx_nc_cv_sb2sb_table", true},
    {"_gpdbenv", "__gpdbenv", true},
    {"dlx_nc_init", "_dlx_nc_init", true},
    {"getncxfmt", "_getncxfmt", true},
    {"rhostname", "_rhostname", true},
    {"gcatfpath", "_gcatfpath", true},
    {"gpathname", "_gpathname", true},
    {"bycmpr", "_bycmpr", true},
    {"bycopy", "_bycopy", true},
    {"byleng", "_byleng", true},
    {"charcmp", "_charcmp", true},
    {"chkprec", "_chkprec", true},
    {"deccmp", "_deccmp", true},
    {"deccopy", "_deccopy", true},
    {"deccvasc", "_deccvasc", true},
    {"deccvdbl", "_deccvdbl", true},
    {"deccvflt", "_deccvflt", true},
    {"deccvint", "_deccvint", true},
    {"deccvlong", "_deccvlong", true},
    {"decdiv", "_decdiv", true},
    {"dececvt", "_dececvt", true},
    {"decfcvt", "_decfcvt", true},
    {"decmul", "_decmul", true},
    {"decprec", "_decprec", true},
    {"decround", "_decround", true},
    {"decsub", "_decsub", true},
    {"dectoasc", "_dectoasc", true},
    {"dectodbl", "_dectodbl", true},
    {"dectoint", "_dectoint", true},
    {"dectolong", "_dectolong", true},
    {"dectrunc", "_dectrunc", true},
    {"dtcurrent", "_dtcurrent", true},
    {"dtcvasc", "_dtcvasc", true},
    {"dtcvfmtasc", "_dtcvfmtasc", true},
    {"dtextend", "_dtextend", true},
    {"dttoasc", "_dttoasc", true},
    {"dttofmtasc", "_dttofmtasc", true},
    {"incvasc", "_incvasc", true},
    {"incvfmtasc", "_incvfmtasc", true},
    {"intoasc", "_intoasc", true},
    {"intofmtasc", "_intofmtasc", true},
    {"ldchar", "_ldchar", true},
    {"lddblnull", "_lddblnull", true},
    {"lddecimal", "_lddecimal", true},
    {"ldfltnull", "_ldfltnull", true},
    {"nullblobval", "_nullblobval", true},
    {"rcvarval", "_rcvarval", true},
    {"rdatestr", "_rdatestr", true},
    {"rdayofweek", "_rdayofweek", true},
    {"rdecstr", "_rdecstr", true},
    {"rdefmtdate", "_rdefmtdate", true},
    {"rdownshift", "_rdownshift", true},
    {"rdtimestr", "_rdtimestr", true},
    {"rfmtdate", "_rfmtdate", true},
    {"rfmtdec", "_rfmtdec", true},
    {"rfmtdouble", "_rfmtdouble", true},
    {"rfmtlong", "_rfmtlong", true},
    {"risnull", "_risnull", true},
    {"rjulmdy", "_rjulmdy", true},
    {"rleapyear", "_rleapyear", true},
    {"rmdyjul", "_rmdyjul", true},
    {"rmoninit", "_rmoninit", true},
    {"rsetnull", "_rsetnull", true},
    {"rstrdate", "_rstrdate", true},
    {"rstrdtime", "_rstrdtime", true},
    {"rtoday", "_rtoday", true},
    {"rtosqltype", "_rtosqltype", true},
    {"rtuname", "_rtuname", true},
    {"rtypalign", "_rtypalign", true},
    {"rtypmsize", "_rtypmsize", true},
    {"rtypname", "_rtypname", true},
    {"rtypwidth", "_rtypwidth", true},
    {"rupshift", "_rupshift", true},
    {"rwildmatch", "_rwildmatch", true},
    {"stcat", "_stcat", true},
    {"stchar", "_stchar", true},
    {"stchr", "_stchr", true},
    {"stcmpr", "_stcmpr", true},
    {"stcopy", "_stcopy", true},
    {"stdblnull", "_stdblnull", true},
    {"stdecimal", "_stdecimal", true},
    {"stfltnull", "_stfltnull", true},
    {"stleng", "_stleng", true},
    {"todate", "_todate", true},
    {"todatetime", "_todatetime", true},
    {"todblnull", "_todblnull", true},
    {"tointerval", "_tointerval", true},
    {"cvtosmint", "_cvtosmint", true},
    {"fmtstr", "_fmtstr", true},
    {"rdtextend", "_rdtextend", true},
    {"rdttodate", "_rdttodate", true},
    {"rinvcopy", "_rinvcopy", true},
    {"rstod", "_rstod", true},
    {"rstoi", "_rstoi", true},
    {"rstol", "_rstol", true},
    {"rdataval", "_rdataval", true},
    {"rvaldata", "_rvaldata", true},
    {"dtaddinv", "_dtaddinv", true},
    {"dtsub", "_dtsub", true},
    {"dtsubinv", "_dtsubinv", true},
    {"invdivdbl", "_invdivdbl", true},
    {"invdivinv", "_invdivinv", true},
    {"invextend", "_invextend", true},
    {"invmuldbl", "_invmuldbl", true},
    {"rfmtnum", "_rfmtnum", true},
    {"rinvstr", "_rinvstr", true},
    {"rstrinv", "_rstrinv", true},
    {"rtudesc", "_rtudesc", true},
    {"rvalcvar", "_rvalcvar", true},
    {"rvalstr", "_rvalstr", true},
    {"todecimal", "_todecimal", true},
    {"toint", "_toint", true},
    {"tolong", "_tolong", true},
    {"gDecstrtoANSI", "_gDecstrtoANSI", true},
    {"dectoflt", "_dectoflt", true},
    {"dlx_cl_alloc", "_dlx_cl_alloc", true},
    {"dlx_cl_dealloc", "_dlx_cl_dealloc", true},
    {"dlx_cl_card", "_dlx_cl_card", true},
    {"cmprstr", "_cmprstr", true},
    {"dlx_byleng", "_dlx_byleng", true},
    {"dbltoasc", "_dbltoasc", true},
    {"dlx_dececvt", "_dlx_dececvt", true},
    {"dlx_decfcvt", "_dlx_decfcvt", true},
    {"dlx_nc_convert_number", "_dlx_nc_convert_number", true},
    {"dlx_nc_format_number", "_dlx_nc_format_number", true},
    {"dlx_nc_convert_datetime", "_dlx_nc_convert_datetime", true},
    {"dlx_nc_format_datetime", "_dlx_nc_format_datetime", true},
    {"rtoctype", "_rtoctype", true},
    {"dlx_nc_convert_date", "_dlx_nc_convert_date", true},
    {"dlx_nc_format_date", "_dlx_nc_format_date", true},
    {"dlx_nc_convert_money", "_dlx_nc_convert_money", true},
    {"dlx_nc_format_money", "_dlx_nc_format_money", true},
    {"excmp", "_excmp", true},
    {"exescmatch", "_exescmatch", true},
    {"exand", "_exand", true},
    {"exor", "_exor", true},
    {"exnot", "_exnot", true},
    {"exnull", "_exnull", true},
    {"exadd", "_exadd", true},
    {"exsub", "_exsub", true},
    {"exneg", "_exneg", true},
    {"exmul", "_exmul", true},
    {"exdiv", "_exdiv", true},
    {"exxmdy", "_exxmdy", true},
    {"extodate", "_extodate", true},
    {"exextend", "_exextend", true},
    {"exunits", "_exunits", true},
    {"excurrent", "_excurrent", true},
    {"exwkday", "_exwkday", true},
    {"exmdy", "_exmdy", true},
    {"rdatastr", "_rdatastr", true},
    {"stint8", "_stint8", true},
    {"ldint8", "_ldint8", true},
    {"dlx_int8cvlong", "_dlx_int8cvlong", true},
    {"dlx_int8tolong", "_dlx_int8tolong", true},
    {"dlx_int8cvint", "_dlx_int8cvint", true},
    {"dlx_int8toint2", "_dlx_int8toint2", true},
    {"dlx_int8toint4", "_dlx_int8toint4", true},
    {"dlx_int8toint", "_dlx_int8toint", true},
    {"dlx_int8cvasc", "_dlx_int8cvasc", true},
    {"dlx_int8toasc", "_dlx_int8toasc", true},
    {"dlx_int8cvdec", "_dlx_int8cvdec", true},
    {"dlx_int8todec", "_dlx_int8todec", true},
    {"dlx_int8cvdbl", "_dlx_int8cvdbl", true},
    {"dlx_int8todbl", "_dlx_int8todbl", true},
    {"dlx_int8cvflt", "_dlx_int8cvflt", true},
    {"dlx_int8toflt", "_dlx_int8toflt", true},
    {"dlx_int8sub", "_dlx_int8sub", true},
    {"dlx_int8add", "_dlx_int8add", true},
    {"dlx_int8mul", "_dlx_int8mul", true},
    {"dlx_int8div", "_dlx_int8div", true},
    {"dlx_int8copy", "_dlx_int8copy", true},
    {"dlx_coll_init", "_dlx_coll_init", true},
    {"dlx_coll_free", "_dlx_coll_free", true},
    {"dlx_coll_open", "_dlx_coll_open", true},
    {"dlx_coll_close", "_dlx_coll_close", true},
    {"dlx_coll_elem_type", "_dlx_coll_elem_type", true},
    {"dlx_coll_elem_len", "_dlx_coll_elem_len", true},
    {"dlx_coll_elem_typeinfo", "_dlx_coll_elem_typeinfo", true},
    {"dlx_coll_insert", "_dlx_coll_insert", true},
    {"dlx_coll_delete", "_dlx_coll_delete", true},
    {"dlx_coll_update", "_dlx_coll_update", true},
    {"dlx_coll_next", "_dlx_coll_next", true},
    {"dlx_coll_pos", "_dlx_coll_pos", true},
    {"dlx_coll_tuple", "_dlx_coll_tuple", true},
    {"dlx_coll_set_nested_coll", "_dlx_coll_set_nested_coll", true},
    {"dlx_coll_put_coll", "_dlx_coll_put_coll", true},
    {"dlx_cltypetostr", "_dlx_cltypetostr", true},
    {"dlx_coll_copy", "_dlx_coll_copy", true},
    {"dlx_int8cmp", "_dlx_int8cmp", true},
    {"excmpeq", "_excmpeq", true},
    {"excmple", "_excmple", true},
    {"excmpne", "_excmpne", true},
    {"excmplt", "_excmplt", true},
    {"excmpgt", "_excmpgt", true},
    {"excmpge", "_excmpge", true},
    {"exxmdy_d", "_exxmdy_d", true},
    {"exxmdy_m", "_exxmdy_m", true},
    {"exxmdy_y", "_exxmdy_y", true},
    {"exescnlike", "_exescnlike", true},
    {"exesclike", "_exesclike", true},
    {"exescmatches", "_exescmatches", true},
    {"exescnmatches", "_exescnmatches", true},
    {"exisnull", "_exisnull", true},
    {"exnotnull", "_exnotnull", true},
    {"service1", nullptr, true},
    {"service2", nullptr, true},
    {"service3", nullptr, true},
    {"service4", nullptr, true},
    {"service5", nullptr, true},
    {"service6", nullptr, true},
    {"service8", nullptr, true},
    {"service9", nullptr, true},
    {"service10", nullptr, true},
    {"service11", nullptr, true},
    {"service12", nullptr, true},
    {"service13", nullptr, true},
    {"service14", nullptr, false},
    {"service15", nullptr, true},
    {"service16", nullptr, true},
    {"service17", nullptr, true},
    {"service18", nullptr, true},
    {"service19", nullptr, true},
    {"service20", nullptr, true},
    {"service21", nullptr, true},
    {"service22", nullptr, true},
    {"service23", nullptr, true},
    {"service24", nullptr, true},
    {"service25", nullptr, true},
    {"service26", nullptr, true},
    {"service27", nullptr, true},
    {"service28", nullptr, true},
    {"service29", nullptr, true},
    {"cl_ext_errno", nullptr, true},
    {"cl_ext_getenv", nullptr, true},
    {"cl_ext_malloc", nullptr, true},
    {"cl_ext_free", nullptr, true},
    {"cl_ext_fopen", nullptr, true},
    {"cl_ext_fclose", nullptr, true},
    {"cl_ext_fgetc", nullptr, true},
    {"cl_ext_getc", nullptr, true},
    {"cl_ext_ungetc", nullptr, true},
    {"cl_ext_fgets", nullptr, true},
    {"cl_ext_fwrite", nullptr, true},
    {"cl_ext_feof", nullptr, true},
    {"cl_ext_ferror", nullptr, true},
    {"cl_ext_currdate", nullptr, true},
    {"cl_ext_currtime", nullptr, true},
    {"tblobload", "_tblobload", true},
};

// Gets a handle to the library that is already in the process instead of loading one by a fixed
// file name. It takes the address of a function known to live there, asks the loader which file
// that address came from, and reopens that file. The result is null when either step fails, and
// both tests stop on that. A non-null handle carries one reference, which the caller must release
// with dlclose.
void* library() {
  Dl_info info{};
  // dladdr returns 0 on failure, unlike most calls of this kind. The file name is checked too,
  // because dlopen given a null name would return a handle for the main program, and the lookups
  // would then search the wrong place.
  if (dladdr(reinterpret_cast<void*>(&decadd), &info) == 0 || !info.dli_fname) return nullptr;
  // RTLD_NOLOAD makes dlopen return a handle only if the file is already resident, so a second
  // copy with its own static data can never be brought in. That matters to the cases below, which
  // compare pointers and settings reached by lookup with each other and with directly linked
  // calls.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// Walks the whole table before judging it, collecting absent names into two strings, so one run
// shows every gap instead of stopping at the first. Names gathered in missing fail the test, while
// those in waiting are just printed.
TEST(Exports, EveryBuiltNameGoesOutUnderItsNames) {
  void* lib = library();
  // The stop matters beyond tidiness: on glibc a null handle equals RTLD_DEFAULT, so dlsym would
  // quietly search the whole program instead of this library and could report names as found.
  ASSERT_NE(lib, nullptr);
  std::string missing, waiting;
  int count = 0;
  for (const auto& n : kNames) {
    // A null result from dlsym is taken as absent. That is sound for functions and for ordinary
    // data, whose addresses are not null, so dlerror need not be consulted.
    bool first = dlsym(lib, n.name) != nullptr;
    // A row without a second name counts as satisfied. The test of the pointer has to come first,
    // since it keeps a null name from reaching dlsym.
    bool second = !n.second || dlsym(lib, n.second) != nullptr;
    // Counts the names in the table, not the ones found: "decadd" with "_decadd" adds 2, "ECO_DAT"
    // adds 1. The lookups have no influence on this number.
    count += n.second ? 2 : 1;
    // The leading blank separates the names in the failure text, and an empty string stays the
    // sign that nothing is missing.
    if (n.built && !first) missing += std::string(" ") + n.name;
    // The second name is demanded for built rows and also for unbuilt rows whose first name is
    // already exported. If "sqli_curs_open" were found but "_sqli_curs_open" were not, the latter
    // would land in missing although the row says false. A function can therefore not go out under
    // half of its names.
    if ((n.built || first) && !second) missing += std::string(" ") + n.second;
    // For an unbuilt row the first name alone stands for the function in the report, so each such
    // function appears once and not under both spellings.
    if (!n.built && !first) waiting += std::string(" ") + n.name;
  }
  // Guards the table against rows lost or added by accident. 530 rows, of which 125 have no second
  // name, give 405 * 2 + 125 = 935. A new row with two names moves the total to 937, and this
  // number has to be changed along with it.
  EXPECT_EQ(count, 935);
  // Comparing with an empty string, instead of testing a flag, makes the failure message print the
  // absent names themselves.
  EXPECT_EQ(missing, "") << "not exported";
  // Printed without failing the test, so functions still to be built stay visible in the output
  // while the run can pass.
  if (!waiting.empty()) std::printf("not yet built:%s\n", waiting.c_str());
  // Drops just the reference taken by library(). The code was in the process before that call, so
  // it remains loaded for the directly linked functions.
  dlclose(lib);
}

// Has to be at namespace scope because the callback is a plain function pointer and has nowhere to
// carry a counter of its own. The case that uses it sets it to zero first.
int g_frees = 0;
// Stands in for free while SqlFreeMem is being tested. It counts the call and then really releases
// the block, so blocks that are meant to be freed do not leak and the count shows exactly when the
// library called back.
void counting_free(void* p) {
  ++g_frees;
  std::free(p);
}

// Runs a list of labelled checks against one handle, in the order written. Each check is a lambda
// returning void, as the ASSERT macros require, and a failed ASSERT leaves just that lambda, so
// the remaining checks still run. Checks that change process-wide state put a usable value back at
// their end, because the later ones share the same process.
TEST(Exports, NamesWithBehaviourOfTheirOwn) {
  void* lib = library();
  ASSERT_NE(lib, nullptr);
  // Returns the bare address, which each case casts to the signature it needs. Nothing verifies
  // such a cast, so the using declarations in the cases must agree with the real parameter and
  // return types, or the call itself is undefined.
  auto sym = [&](const char* name) { return dlsym(lib, name); };
  // Pairs a check with the text shown when it fails. std::function lets lambdas of different types
  // sit in one array. They capture by reference, which holds because the array is used up within
  // this test body.
  struct Case {
    const char* what;
    std::function<void()> check;
  } cases[] = {
      {"decadd and _decadd give the same result",
       [&] {
         using fn = int32_t (*)(const dec_t*, const dec_t*, dec_t*);
         auto a = reinterpret_cast<fn>(sym("decadd"));
         auto b = reinterpret_cast<fn>(sym("_decadd"));
         // ASSERT and not EXPECT, because the case goes on to call both pointers and a null one
         // would bring down the whole test program instead of failing one case.
         ASSERT_TRUE(a && b);
         dec_t x, y, r1{}, r2{};
         // The second argument is the length of the text, 4 for "12.5" and 5 for "-0.75", so it
         // must be kept in step if a literal changes. The conversion is called through normal
         // linking, as just the two spellings of decadd are under test here.
         ASSERT_EQ(deccvasc("12.5", 4, &x), 0);
         ASSERT_EQ(deccvasc("-0.75", 5, &y), 0);
         ASSERT_EQ(a(&x, &y, &r1), 0);
         ASSERT_EQ(b(&x, &y, &r2), 0);
         // Compares the two results as numbers with deccmp, not byte by byte, so unused parts of
         // the structures have no influence. Agreement alone would not show that the sum is right,
         // hence the check of the text that follows.
         EXPECT_EQ(deccmp(&r1, &r2), 0);
         // The buffer starts as zeros and just 19 of its 20 bytes are offered to dectoasc, so the
         // last byte stays a terminator for std::string whatever is written before it.
         char t[20] = {};
         ASSERT_EQ(dectoasc(&r2, t, 19, -1), 0);
         // 12.5 + (-0.75) = 11.75, which takes five characters. Only those are compared, so
         // whatever dectoasc puts after the digits does not matter.
         EXPECT_EQ(std::string(t).substr(0, 5), "11.75");
       }},
      {"ECO_DAT and dummy2, CheckGlobInit and service17 are one function",
       [&] {
         // Comes before the comparisons because equal addresses prove nothing by themselves: if
         // all four names were absent, every lookup would give null and the three checks below
         // would hold.
         EXPECT_NE(sym("ECO_DAT"), nullptr);
         // Equal addresses mean that the names are aliases of a single function, a stronger
         // statement than two functions behaving alike.
         EXPECT_EQ(sym("ECO_DAT"), sym("dummy2"));
         EXPECT_EQ(sym("ECO_DAT"), sym("dummy1"));
         EXPECT_EQ(sym("ECO_DAT"), sym("dummy3"));
         using fn = void* (*)();
         auto a = reinterpret_cast<fn>(sym("CheckGlobInit"));
         auto b = reinterpret_cast<fn>(sym("service17"));
         ASSERT_TRUE(a && b);
         // Here the pointers returned by the two calls are compared, not the addresses of the
         // functions, so what this holds to is that both entry points hand out the same object.
         EXPECT_EQ(a(), b());
       }},
      {"ggetenv and _dlx_getenv read the same value",
       [&] {
         // Gives the variable a known value, with 1 replacing any that is already set, so the case
         // does not depend on the environment of the run. It is removed again at the end so that
         // later date conversions in this process do not pick it up.
         setenv("DBDATE", "Y4MD-", 1);
         using fn = char* (*)(const char*);
         auto a = reinterpret_cast<fn>(sym("ggetenv"));
         // This is the second name of dlx_getenv, not of ggetenv, so the case crosses two rows of
         // the table and ties two differently named functions to one result.
         auto b = reinterpret_cast<fn>(sym("_dlx_getenv"));
         ASSERT_TRUE(a && b);
         // Needed because EXPECT_STREQ treats two null pointers as equal, so two functions that
         // both found nothing would pass the next line.
         ASSERT_NE(a("DBDATE"), nullptr);
         // Compares the characters and not the pointers, which leaves either function free to
         // return storage of its own.
         EXPECT_STREQ(a("DBDATE"), b("DBDATE"));
         unsetenv("DBDATE");
       }},
      {"the lower-case second names; the mixed-case ones are not exported",
       [&] {
         EXPECT_NE(sym("_getconnect"), nullptr);
         EXPECT_NE(sym("_setconnect"), nullptr);
         EXPECT_NE(sym("_releaseconnect"), nullptr);
         EXPECT_NE(sym("_sqlfreemem"), nullptr);
         EXPECT_NE(sym("_mondecm"), nullptr);
         EXPECT_NE(sym("_monsep"), nullptr);
         EXPECT_NE(sym("_asf_call"), nullptr);
         // The name test looks up just what its table lists and would not notice a surplus export.
         // These two lookups show that the lower-case form replaces the mixed-case one and is not
         // offered beside it.
         EXPECT_EQ(sym("_GetConnect"), nullptr);
         EXPECT_EQ(sym("_ASF_Call"), nullptr);
         using fn = char* (*)();
         // EXPECT_EQ on two char pointers compares addresses, so both names must return the very
         // same storage, not merely equal text.
         EXPECT_EQ(reinterpret_cast<fn>(sym("Mondecm"))(), reinterpret_cast<fn>(sym("_mondecm"))());
       }},
      {"no service7, service6 and service8 found; numbered and ECO_ names go out once",
       [&] {
         // The numbering has a gap: the table goes from service6 straight to service8. Finding
         // both neighbours shows that the null for 7 is a real absence and not a failing lookup.
         EXPECT_EQ(sym("service7"), nullptr);
         EXPECT_NE(sym("service6"), nullptr);
         EXPECT_NE(sym("service8"), nullptr);
         // A null second name in the table merely skips the lookup. Whether an underscored form
         // exists is settled here, by one sample each from the numbered, the ECO_ and the two
         // plain kinds of single names.
         EXPECT_EQ(sym("_service6"), nullptr);
         EXPECT_EQ(sym("_ECO_DAT"), nullptr);
         EXPECT_EQ(sym("_CheckGenInit"), nullptr);
         EXPECT_EQ(sym("_sqli_proc_exec_2"), nullptr);
       }},
      {"locale callbacks go out undecorated, once",
       [&] {
         EXPECT_NE(sym("cl_ext_errno"), nullptr);
         EXPECT_NE(sym("cl_ext_currtime"), nullptr);
         // The cl_ext_ rows have no second name either, and one of them is sampled to show that no
         // underscored form goes out.
         EXPECT_EQ(sym("_cl_ext_errno"), nullptr);
       }},
      {"byfill (area, 5, 0x41) writes five A bytes",
       [&] {
         using fn = void (*)(void*, int32_t, int32_t);
         auto f = reinterpret_cast<fn>(sym("byfill"));
         ASSERT_NE(f, nullptr);
         // Seven x characters and the terminator fill the eight bytes exactly. Bytes beyond the
         // filled part are known, so an overrun would show up as a changed x.
         char area[8] = "xxxxxxx";
         f(area, 5, 0x41);
         // Five bytes become A and two x remain, which checks the order of the length and fill
         // arguments as well as the stopping point.
         EXPECT_STREQ(area, "AAAAAxx");
         // Works on the result of the first call: two bytes of "AAAAAxx" turn into b, giving
         // "bbAAAxx". The second name is thereby shown to write to the caller's area with the same
         // argument order.
         reinterpret_cast<fn>(sym("_byfill"))(area, 2, 'b');
         EXPECT_STREQ(area, "bbAAAxx");
       }},
      {"SqlFreeMem frees with kinds 2 and 3 only",
       [&] {
         using setfn = int32_t (*)(int32_t, cexp_fn, int32_t);
         using freefn = void (*)(void*, int32_t);
         auto set = reinterpret_cast<setfn>(sym("_dltxcexp"));
         auto f = reinterpret_cast<freefn>(sym("SqlFreeMem"));
         ASSERT_TRUE(set && f);
         // Installs the counting callback through the library's own setter, so the calls to
         // SqlFreeMem can be observed from outside. It must be in place before the first of them,
         // or the count would stay at zero whatever the library did.
         ASSERT_EQ(set(CEXP_FREE, reinterpret_cast<cexp_fn>(counting_free), 0), 0);
         g_frees = 0;
         // One block serves all four calls that follow. The first three must leave it alone, which
         // keeps it valid until the call with kind 2 releases it, so the order cannot be changed:
         // after that call p is dangling.
         void* p = std::malloc(16);
         f(p, 1);
         f(p, 4);
         f(p, 0);
         // Kinds 1, 4 and 0 lie on both sides of the freeing range 2 to 3, so a comparison that is
         // off by one at either end would be caught here.
         EXPECT_EQ(g_frees, 0);
         f(p, 2);
         EXPECT_EQ(g_frees, 1);
         // Covers the other freeing kind and the second name in one call. It needs a fresh block,
         // since the earlier one is gone, and the count moves from 1 to 2.
         reinterpret_cast<freefn>(sym("_sqlfreemem"))(std::malloc(4), 3);
         EXPECT_EQ(g_frees, 2);
         // The callback stays registered after this case ends, so std::free is installed in its
         // place and later frees by the library no longer pass through the counter.
         ASSERT_EQ(set(CEXP_FREE, reinterpret_cast<cexp_fn>(std::free), 0), 0);
       }},
      {"fnFetBufSize and _fnFetBufSize give the one process-wide setting",
       [&] {
         using fn = int16_t* (*)();
         auto a = reinterpret_cast<fn>(sym("fnFetBufSize"));
         auto b = reinterpret_cast<fn>(sym("_fnFetBufSize"));
         ASSERT_TRUE(a && b);
         // The functions return a pointer to the live setting, so the value is copied out before
         // it is overwritten and written back at the end. Otherwise the changed size would stay in
         // force for the rest of the process.
         int16_t saved = *a();
         *a() = 8192;
         // Written through one name and read through the other, which proves shared storage. 8192
         // also fits in int16_t, whose upper limit is 32767.
         EXPECT_EQ(*b(), 8192);
         // The directly linked call must see the change too, which shows that the handle from
         // library() leads to the same copy of the library that the program is linked with.
         EXPECT_EQ(*fnFetBufSize(), 8192);
         *a() = saved;
       }},
      {"fninetlogin and _fninetlogin give the one value block",
       [&] {
         using fn = void* (*)();
         auto a = reinterpret_cast<fn>(sym("fninetlogin"));
         auto b = reinterpret_cast<fn>(sym("_fninetlogin"));
         ASSERT_TRUE(a && b);
         // Checked first because two functions that both returned null would satisfy the
         // comparison below.
         EXPECT_NE(a(), nullptr);
         // Calls each function anew, so the block must also keep its address from one call to the
         // next.
         EXPECT_EQ(a(), b());
       }},
      {"ncx_env and _ncx_env are one datum",
       [&] { EXPECT_EQ(sym("ncx_env"), sym("_ncx_env")); }},
  };
  for (auto& c : cases) {
    // Attaches the label to every failure raised while this pass of the loop lasts. Without it a
    // message would give just a line inside a lambda, and the trace ends by itself before the next
    // case.
    SCOPED_TRACE(c.what);
    c.check();
  }
  // Comes after the loop because the cases keep looking names up through this handle until the
  // last one has finished.
  dlclose(lib);
}

}  // namespace
