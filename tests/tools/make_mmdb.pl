#!/usr/bin/perl
# Writes a small MaxMind DB fixture for the country and ASN reader tests.
#
#   make_mmdb.pl <kind> <out.mmdb>
#
# kinds: country (GeoLite2-Country records), vell (Vell-geoip0: lists of
# codes), vellone (Vell-geoip0: one code per record), textcode (sing-geoip: a bare code), asn (GeoLite2-ASN),
# ipinfo (ipinfo generic_asn_free.mmdb), other (an unsupported ASN type).
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use MaxMind::DB::Writer::Serializer;

# A record that is itself a list has no map key to name its element type;
# every list in these fixtures holds texts.
{
  no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::_encode_array;
  *MaxMind::DB::Writer::Serializer::_encode_array = sub {
    my ($self, $array, $type) = @_;
    $orig->($self, $array, $type // 'utf8_string');
  };
}

my ($kind, $out) = @ARGV;
die "usage: $0 kind out\n" unless $kind && $out;

my %types = (
  country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string',
  autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string',
  asn => 'utf8_string', name => 'utf8_string', codes => ['array', 'utf8_string'],
);
my %db_type = (
  country => 'GeoLite2-Country', vell => 'Vell-geoip0', vellone => 'Vell-geoip0', textcode => 'sing-geoip',
  asn => 'GeoLite2-ASN', ipinfo => 'ipinfo generic_asn_free.mmdb', other => 'Other-ASN-DB',
);
die "unknown kind $kind\n" unless $db_type{$kind};

my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 24,
  database_type => $db_type{$kind},
  languages => ['en'],
  description => { en => 'quarl test fixture' },
  map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
  merge_strategy => 'none',
  remove_reserved_networks => 0,
  # The writer fixes one type for every record; code databases are not maps.
  root_data_type => ($kind eq 'vell' ? 'array' : $kind =~ /^(vellone|textcode)$/ ? 'utf8_string' : 'map'),
);

my @records;
if ($kind eq 'country') {
  @records = (
    ['1.0.1.0/24', { country => { iso_code => 'CN', names => { en => 'China' } } }],
    ['2001:db8::/32', { country => { iso_code => 'JP' } }],
    ['9.9.9.0/24', { names => { en => 'no country' } }],
  );
} elsif ($kind eq 'vell') {
  @records = (['1.0.1.0/24', ['cn']], ['8.8.8.0/24', ['us', 'GOOGLE']]);
} elsif ($kind eq 'vellone') {
  @records = (['1.0.1.0/24', 'cn']);
} elsif ($kind eq 'textcode') {
  @records = (['1.0.1.0/24', 'CN']);
} elsif ($kind eq 'asn' || $kind eq 'other') {
  @records = (
    ['8.8.8.0/24', { autonomous_system_number => 15169, autonomous_system_organization => 'Google LLC' }],
    ['2001:db8::/32', { autonomous_system_number => 64500, autonomous_system_organization => 'Doc' }],
  );
} elsif ($kind eq 'ipinfo') {
  @records = (['1.1.1.0/24', { asn => 'AS13335', name => 'Cloudflare, Inc.' }],
              ['1.1.2.0/24', { asn => 'A', name => 'short' }]);
}

for my $r (@records) {
  $tree->insert_network($r->[0], $r->[1]);
}
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
